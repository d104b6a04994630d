# Whole fits at large n: time, peak memory and accuracy of the default
# single-index fit beside MAVE, from n = 1e3 to 1e6.
#
#   Rscript bench/large.R [--quick] [--peers-only | --ours-only] [--out=FILE]
#                         [--jobs=K] [--limit=SECONDS] [--peer-limit=SECONDS]
#                         [--margin=F] [--resume]
#   Rscript bench/large.R --show=FILE.rds    (a saved run again, and its .md)
#
# Curves, each on index_data(n, p) (y = sin(u) + u + noise, u = X beta0 with
# three nonzero coefficients) for n = 1e3, 3e3, 1e4, 3e4, 1e5, 3e5, 1e6:
#   sparseindex: sindex(x, y) with its defaults (method "plix") at p = 10 and
#     p = 50, and method = "smave" at p = 10, each with engine = "exact" (up
#     to n = 1e4 and no further than its memory guard, exact_max_bytes(),
#     allows) and engine = "fast"; one thread (options(sparseindex.threads =
#     1));
#   MAVE: mave.compute(x, y, method = "meanMAVE" | "csMAVE", max.dim = 1) at
#     p = 10 and p = 50 (csMAVE is MAVE's name for the MAVE of the central
#     space; mave.compute() knows no method "MAVE"), one OpenMP thread.
#     Its default screening keeps n / log(n) >= 145 variables here, so none
#     is screened out.
# and the speedup of the default fit (p = 10) at 1, 2 and 4 threads, at
# n = 1e5 with the fast engine and at n = 5000 with the exact one.
#
# Every point runs in a fresh R process (this script with --point), under
# the `timeout` command, one point of a curve after another; --jobs=K runs
# up to K curves at once (default 1: concurrent points share the memory
# bandwidth and slow each other a little).  A curve stops at its first point
# that fails or times out, or whose time, predicted from the curve's growth
# (the slope of log time on log n over its last two points, at least 1),
# exceeds F times the limit (--margin=F, default 1): the limit is 15 minutes
# per point for sparseindex (--limit), 10 for MAVE (--peer-limit).  Such
# points are listed with their status.  --resume takes a point that finished
# before from build/bench/large-points/ instead of running it again (for the
# peers, or an interrupted run of the same tree).
#
# Measured, per point:
#   seconds  elapsed time of the whole fit: the median of up to 3 fits while
#            they take at most 10 s in all, else of the one fit (the first
#            alone, too, when the time limit stops the repeats);
#   angle    degrees between the fitted and the true direction;
#   peak_mb  the process's peak resident-set growth during the first fit:
#            after the packages are loaded, the data made and a small
#            warm-up fit, the peak (VmHWM in /proc/self/status) is reset to
#            the current resident size (5 written to /proc/self/clear_refs),
#            and peak_mb is VmHWM after the fit minus VmRSS before it: R's
#            heap and the compiled code's R_Calloc'd scratch alike, beyond
#            the data (8 n p bytes for x) the process already held.  The
#            processes run with MALLOC_MMAP_THRESHOLD_=65536, so that each
#            large block is mapped when allocated and unmapped when freed and
#            counts in full instead of reusing freed memory, and with
#            R_VSIZE=8M, R's first collection trigger for vectors (64 MB by
#            default, below which R's heap fills with garbage before it
#            collects: a floor of about 50 MB on every fit's figure); R
#            raises the trigger as a fit needs, and the times change by less
#            than their noise;
#   exponent the least-squares slope of log time on log n over the last
#            three finished points of each curve.
#
# Results: build/bench/large.rds (or --out=FILE), a list of data frames
# (points, exponents, speedup) and the machine; --peers-only saves the MAVE
# curves to build/bench/large-peers.rds, which --ours-only reuses (read when
# our curves are done).  Each finished point is also kept under
# build/bench/large-points/ while the run goes on.  --quick stops every
# curve at n = 1e4 and runs the speedup at n = 1e4 (fast) and 2000 (exact).

# ---------------------------------------------------------------------------
# One point, in its own process:
#   Rscript bench/large.R --point METHOD ENGINE N P THREADS SEED OUT.rds
# METHOD "plix" | "smave" (sindex()) or "meanMAVE" | "csMAVE"; ENGINE
# "exact" | "fast" (ignored for MAVE).

large_point <- function(method, engine, n, p, threads, seed, out) {
  ours <- method %in% c("plix", "smave", "sim")
  if (ours) {
    use_sparseindex()
    options(sparseindex.threads = threads)
    fit_fun <- function(X, y) {
      f <- sindex(X, y, method = method, engine = engine)
      list(direction = f$coefficients, iterations = f$iterations,
           converged = f$converged, engine = f$engine)
    }
  } else {
    loadNamespace("MAVE")
    fit_fun <- function(X, y) {
      f <- MAVE::mave.compute(X, y, method = method, max.dim = 1L)
      list(direction = drop(f$dir[[1L]]), iterations = NA_integer_,
           converged = NA, engine = NA_character_)
    }
  }
  status_mb <- function(key) {
    s <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0),
                  warning = function(e) character(0))
    l <- grep(paste0("^", key, ":"), s, value = TRUE)
    if (!length(l)) return(NA_real_)
    as.numeric(gsub("[^0-9]", "", l)) / 1024
  }
  reset_peak <- function()
    tryCatch({ cat("5\n", file = "/proc/self/clear_refs"); TRUE },
             error = function(e) FALSE, warning = function(e) FALSE)

  d <- index_data(n, p, seed)
  small <- index_data(60L, min(p, 5L), seed + 1L)
  invisible(tryCatch(suppressWarnings(fit_fun(small$X, small$y)),
                     error = function(e) NULL))
  invisible(gc())
  res <- tryCatch({
    can_reset <- reset_peak()
    base <- status_mb("VmRSS")
    t0 <- now(); f <- suppressWarnings(fit_fun(d$X, d$y)); times <- now() - t0
    peak <- if (can_reset) status_mb("VmHWM") - base else NA_real_
    record <- function(times)
      list(seconds = stats::median(times), reps = length(times),
           angle = angle_deg(f$direction, d$beta0),
           nonzero = sum(f$direction != 0), peak_mb = peak, base_mb = base,
           iterations = f$iterations, converged = f$converged,
           engine_used = f$engine, status = "ok")
    # The first fit is kept at once: a time limit reached while repeating
    # a quick fit does not lose it.
    saveRDS(record(times), out)
    while (length(times) < 3L && sum(times) + times[1L] <= 10) {
      t0 <- now(); suppressWarnings(fit_fun(d$X, d$y)); times <- c(times, now() - t0)
    }
    record(times)
  }, error = function(e)
    list(status = paste("error:", conditionMessage(e))))
  saveRDS(res, out)
}

# ---------------------------------------------------------------------------
# The driver.

large_curves <- function(quick = FALSE) {
  ns <- c(1e3, 3e3, 1e4, 3e4, 1e5, 3e5, 1e6)
  if (quick) ns <- ns[ns <= 1e4]
  exact_ns <- ns[ns <= 1e4]
  curve <- function(package, method, engine, p, ns)
    list(package = package, method = method, engine = engine, p = p, ns = ns)
  # Roughly the longest curves first, so that --jobs packs them well.
  list(
    curve("sparseindex", "plix", "exact", 10L, exact_ns),
    curve("sparseindex", "smave", "exact", 10L, exact_ns),
    curve("sparseindex", "plix", "fast", 50L, ns),
    curve("sparseindex", "plix", "fast", 10L, ns),
    curve("sparseindex", "smave", "fast", 10L, ns),
    curve("sparseindex", "plix", "exact", 50L, exact_ns),
    curve("MAVE", "csMAVE", NA_character_, 50L, ns),
    curve("MAVE", "meanMAVE", NA_character_, 50L, ns),
    curve("MAVE", "meanMAVE", NA_character_, 10L, ns),
    curve("MAVE", "csMAVE", NA_character_, 10L, ns))
}

point_key <- function(method, engine, n, p, threads)
  sprintf("%s-%s-n%d-p%d-t%d", method, if (is.na(engine)) "peer" else engine,
          as.integer(n), as.integer(p), as.integer(threads))

# Runs one point in a fresh Rscript under `timeout`; returns a one-row data
# frame.  The arguments are numbers and fixed names, passed as separate
# words without a shell.
run_point <- function(package, method, engine, n, p, threads, limit, dir, seed = 1L,
                      resume = FALSE) {
  out <- file.path(dir, paste0(point_key(method, engine, n, p, threads), ".rds"))
  if (resume && file.exists(out)) {
    old <- readRDS(out)
    # A point that finished, or that ran out of at least this much time.
    if (identical(old$status, "ok") ||
        (grepl("^timed out", old$status) && isTRUE(old$limit >= limit)))
      return(point_row(package, method, engine, n, p, threads, old, NA_real_))
  }
  unlink(out)
  script <- file.path(bench_root(), "bench", "large.R")
  env <- c("MALLOC_MMAP_THRESHOLD_=65536", "R_VSIZE=8M", "OPENBLAS_NUM_THREADS=1",
           sprintf("OMP_NUM_THREADS=%d", as.integer(threads)),
           paste0("R_LIBS=", Sys.getenv("R_LIBS")))
  t0 <- now()
  status <- system2("env", c(env, "timeout", "--kill-after=30", sprintf("%.0f", limit),
                             file.path(R.home("bin"), "Rscript"), shQuote(script),
                             "--point", method, if (is.na(engine)) "none" else engine,
                             sprintf("%.0f", n), p, threads, seed, shQuote(out)),
                    stdout = FALSE, stderr = FALSE)
  wall <- now() - t0
  r <- if (file.exists(out)) readRDS(out) else {
    r <- list(status = if (status %in% c(124L, 137L)) sprintf("timed out (%.0f s)", limit)
                       else paste("exit status", status), limit = limit)
    saveRDS(r, out)
    r
  }
  point_row(package, method, engine, n, p, threads, r, wall)
}

point_row <- function(package, method, engine, n, p, threads, r, wall) {
  get <- function(k, na) if (is.null(r[[k]])) na else r[[k]]
  data.frame(package = package, method = method, engine = engine, p = as.integer(p),
             n = n, threads = as.integer(threads), seconds = get("seconds", NA_real_),
             reps = get("reps", NA_integer_), angle = get("angle", NA_real_),
             nonzero = get("nonzero", NA_integer_), peak_mb = get("peak_mb", NA_real_),
             iterations = get("iterations", NA_integer_),
             converged = get("converged", NA), process_s = wall,
             status = r$status, stringsAsFactors = FALSE)
}

skipped_row <- function(cv, n, status)
  data.frame(package = cv$package, method = cv$method, engine = cv$engine,
             p = as.integer(cv$p), n = n, threads = 1L, seconds = NA_real_,
             reps = NA_integer_, angle = NA_real_, nonzero = NA_integer_,
             peak_mb = NA_real_, iterations = NA_integer_, converged = NA,
             process_s = NA_real_, status = status, stringsAsFactors = FALSE)

# The time predicted at n from the curve's last two finished points, growing
# at least linearly.
predict_time <- function(ns, secs, n) {
  k <- length(secs)
  if (k == 0L) return(0)
  if (k == 1L) return(secs[1L] * n / ns[1L])
  slope <- max(1, log(secs[k] / secs[k - 1L]) / log(ns[k] / ns[k - 1L]))
  secs[k] * (n / ns[k])^slope
}

run_curve <- function(cv, limit, dir, log_file, margin = 1, resume = FALSE) {
  rows <- list(); done_n <- double(0); done_s <- double(0)
  stop_note <- NULL
  for (n in cv$ns) {
    if (!is.null(stop_note)) { rows[[length(rows) + 1L]] <- skipped_row(cv, n, stop_note); next }
    if (identical(cv$engine, "exact") && exact_bytes(n, cv$p) > exact_max_bytes()) {
      stop_note <- "beyond the exact engine's memory guard"
      rows[[length(rows) + 1L]] <- skipped_row(cv, n, stop_note); next
    }
    pred <- predict_time(done_n, done_s, n)
    if (pred > margin * limit) {
      stop_note <- sprintf("not run: predicted %.0f s > %.0f s", pred, limit)
      rows[[length(rows) + 1L]] <- skipped_row(cv, n, stop_note); next
    }
    r <- run_point(cv$package, cv$method, cv$engine, n, cv$p, 1L, limit, dir,
                   resume = resume)
    cat(sprintf("%s %-8s %-5s p=%-3d n=%-8.0f %8.2f s  %s\n", format(Sys.time(), "%H:%M:%S"),
                cv$method, if (is.na(cv$engine)) "" else cv$engine, cv$p, n,
                r$seconds, r$status), file = log_file, append = TRUE)
    rows[[length(rows) + 1L]] <- r
    if (r$status != "ok") { stop_note <- paste("after", r$status); next }
    done_n <- c(done_n, n); done_s <- c(done_s, r$seconds)
  }
  do.call(rbind, rows)
}

exact_bytes <- function(n, p) getFromNamespace("exact_bytes", "sparseindex")(n, p)
exact_max_bytes <- function() getFromNamespace("exact_max_bytes", "sparseindex")()

curve_exponents <- function(points) {
  ok <- points[points$status == "ok" & points$threads == 1L, ]
  keys <- unique(ok[c("package", "method", "engine", "p")])
  do.call(rbind, lapply(seq_len(nrow(keys)), function(i) {
    k <- keys[i, ]
    s <- ok[ok$method == k$method & ok$p == k$p &
              (ok$engine %in% k$engine), ]
    s <- s[order(s$n), ]
    s <- utils::tail(s, 3L)
    e <- if (nrow(s) >= 2L) unname(stats::coef(stats::lm(log(s$seconds) ~ log(s$n)))[2L])
         else NA_real_
    cbind(k, data.frame(over_n = paste(format(s$n, scientific = TRUE, digits = 1),
                                       collapse = ", "),
                        exponent = e))
  }))
}

# Speedup of the default fit (p = 10) over threads, at one n per engine; a
# one-thread point already on a curve is taken from it.
run_speedup <- function(points, quick, limit, dir, log_file, resume = FALSE) {
  sizes <- if (quick) c(fast = 1e4, exact = 2000) else c(fast = 1e5, exact = 5000)
  rows <- list()
  for (engine in names(sizes)) for (k in c(1L, 2L, 4L)) {
    n <- sizes[[engine]]
    have <- points[points$method == "plix" & points$engine %in% engine &
                     points$p == 10L & points$n == n & points$status == "ok", ]
    r <- if (k == 1L && nrow(have)) have[1L, ] else {
      x <- run_point("sparseindex", "plix", engine, n, 10L, k, limit, dir, resume = resume)
      cat(sprintf("%s speedup %-5s n=%-7.0f threads=%d %8.2f s  %s\n",
                  format(Sys.time(), "%H:%M:%S"), engine, n, k, x$seconds, x$status),
          file = log_file, append = TRUE)
      x
    }
    rows[[length(rows) + 1L]] <- r
  }
  sp <- do.call(rbind, rows)
  sp$speedup <- stats::ave(sp$seconds, sp$engine, FUN = function(s) s[1L] / s)
  sp[c("engine", "n", "p", "threads", "seconds", "speedup", "angle", "peak_mb", "status")]
}

# Wide tables: one row per curve, one column per n.
wide <- function(points, value, digits = 3L) {
  pts <- points[points$threads == 1L, ]
  pts$curve <- sprintf("%s %s%s p=%d", pts$package, pts$method,
                       ifelse(is.na(pts$engine), "", paste0(" ", pts$engine)), pts$p)
  curves <- unique(pts$curve)
  ns <- sort(unique(pts$n))
  m <- vapply(ns, function(n) vapply(curves, function(cu) {
    r <- pts[pts$curve == cu & pts$n == n, ]
    if (!nrow(r)) return("")
    if (r$status[1L] != "ok") {
      s <- r$status[1L]
      return(if (grepl("^timed out", s)) "timeout" else if (grepl("predicted", s)) "(pred)"
             else if (grepl("memory guard", s)) "(mem)" else if (grepl("^after", s)) "-"
             else "error")
    }
    v <- r[[value]][1L]
    if (is.na(v)) "NA" else format(signif(v, digits), scientific = FALSE)
  }, ""), character(length(curves)))
  df <- data.frame(curve = curves, m, check.names = FALSE, stringsAsFactors = FALSE)
  names(df)[-1L] <- format(ns, scientific = TRUE, digits = 1)
  df
}

show_large <- function(res) {
  old <- options(width = 200L)
  on.exit(options(old))
  pts <- res$points
  cat("Seconds of the whole fit, one thread ((pred): not run, predicted over the limit;",
      "(mem): beyond the exact engine's memory guard; -: after a point that did not finish)\n")
  print(wide(pts, "seconds"), row.names = FALSE, right = TRUE)
  cat("\nAngle to the true direction (degrees)\n")
  print(wide(pts, "angle"), row.names = FALSE, right = TRUE)
  cat("\nPeak resident-set growth during the fit (MB; the data, 8 n p bytes, held before)\n")
  print(wide(pts, "peak_mb"), row.names = FALSE, right = TRUE)
  if (!is.null(res$exponents) && nrow(res$exponents))
    show(res$exponents, "Growth exponent: slope of log time on log n over the last three points", 2L)
  if (!is.null(res$speedup) && nrow(res$speedup))
    show(res$speedup, "Thread speedup of sindex(x, y) at p = 10")
  bad <- pts[pts$status != "ok" & !grepl("^(not run|after|beyond)", pts$status), ]
  if (nrow(bad)) show(bad[c("method", "engine", "p", "n", "status")], "Points that did not finish")
  if (length(res$notes)) cat(paste0("note: ", res$notes, "\n"), sep = "")
  invisible(res)
}

# The tables of show_large() in Markdown, for the README.
md_table <- function(df) {
  df <- fmt_table(df)
  df[] <- lapply(df, function(x) ifelse(is.na(x), "NA", as.character(x)))
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}

large_markdown <- function(res) {
  sec <- function(title, df) c("", paste0("**", title, "**"), "", md_table(df))
  c(sprintf("Measured %s, sparseindex %s; limits %.0f s (sparseindex) and %.0f s (MAVE) a point.",
            res$date, sub(", loaded from .*$", "", res$info[["sparseindex"]]),
            res$limits[["ours"]], res$limits[["peers"]]),
    sec("Seconds of the whole fit, one thread", wide(res$points, "seconds")),
    sec("Angle to the true direction (degrees)", wide(res$points, "angle")),
    sec("Peak resident-set growth during the fit (MB)", wide(res$points, "peak_mb")),
    if (!is.null(res$exponents) && nrow(res$exponents))
      sec("Growth exponent over the last three points", res$exponents),
    if (!is.null(res$speedup) && nrow(res$speedup))
      sec("Thread speedup of sindex(x, y), p = 10", res$speedup))
}

bench_large <- function(args) {
  flag <- function(f) f %in% args
  value <- function(key, default) {
    a <- grep(paste0("^--", key, "="), args, value = TRUE)
    if (length(a)) sub(paste0("^--", key, "="), "", a[length(a)]) else default
  }
  quick <- flag("--quick")
  peers_only <- flag("--peers-only"); ours_only <- flag("--ours-only")
  if (peers_only && ours_only) stop("give at most one of --peers-only and --ours-only")
  root <- bench_root()
  bdir <- file.path(root, "build", "bench")
  out <- value("out", file.path(bdir, if (peers_only) "large-peers.rds" else "large.rds"))
  peers_file <- file.path(bdir, "large-peers.rds")
  jobs <- as.integer(value("jobs", "1"))
  limit <- as.double(value("limit", "900"))
  peer_limit <- as.double(value("peer-limit", "600"))
  margin <- as.double(value("margin", "1"))
  resume <- flag("--resume")
  if (is.na(margin) || margin <= 0) stop("--margin must be positive")
  if (is.na(jobs) || jobs < 1L || jobs > 4L) stop("--jobs must be 1 to 4")
  if (!(limit > 0) || !(peer_limit > 0)) stop("--limit and --peer-limit must be positive")
  dir <- file.path(bdir, "large-points")
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  log_file <- file.path(bdir, if (peers_only) "large-peers.log" else "large.log")
  cat("", file = log_file)

  use_sparseindex()
  info <- machine_info()
  info[["load"]] <- paste(utils::head(strsplit(readLines("/proc/loadavg"), " ")[[1L]], 3L),
                          collapse = " ")
  print_info(info)
  curves <- large_curves(quick)
  is_peer <- vapply(curves, function(cv) cv$package != "sparseindex", logical(1))
  notes <- character(0)
  if (!has_pkg("MAVE")) {
    notes <- c(notes, "MAVE is not installed: its curves are skipped (bench/install-peers.R)")
    is_run <- !is_peer
  } else is_run <- rep(TRUE, length(curves))
  if (peers_only) is_run <- is_run & is_peer
  if (ours_only) is_run <- is_run & !is_peer
  if (!any(is_run)) stop("nothing to run")
  todo <- curves[is_run]
  one <- function(cv) run_curve(cv, if (cv$package == "sparseindex") limit else peer_limit,
                                dir, log_file, margin, resume)
  parts <- if (jobs > 1L) parallel::mclapply(todo, one, mc.cores = jobs,
                                             mc.preschedule = FALSE)
           else lapply(todo, one)
  failed <- vapply(parts, inherits, logical(1), "try-error")
  if (any(failed)) stop("a curve's driver failed: ", as.character(parts[[which(failed)[1L]]]))
  points <- do.call(rbind, parts)
  speedup <- if (!peers_only) run_speedup(points, quick, limit, dir, log_file, resume)
  if (ours_only) {
    if (file.exists(peers_file)) {
      peers <- readRDS(peers_file)
      keep <- peers$points$package != "sparseindex" &
        peers$points$n <= max(vapply(curves, function(cv) max(cv$ns), double(1)))
      points <- rbind(points, peers$points[keep, ])
      notes <- c(notes, sprintf("MAVE's curves from %s, measured %s on tree %s",
                                peers_file, peers$date, peers$info[["sparseindex"]]))
    } else notes <- c(notes, paste("no saved MAVE curves in", peers_file))
  }
  res <- list(points = points, exponents = curve_exponents(points), speedup = speedup,
              info = info, date = format(Sys.time(), tz = "UTC", usetz = TRUE),
              args = args, limits = c(ours = limit, peers = peer_limit), margin = margin,
              notes = notes)
  saveRDS(res, out)
  md <- sub("\\.rds$", "", out)
  writeLines(large_markdown(res), paste0(md, ".md"))
  cat("saved to", out, "and", paste0(md, ".md"), "\n")
  show_large(res)
}

if (sys.nframe() == 0L) {
  local({
    file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
    source(file.path(dirname(sub("^--file=", "", file_arg[1L])), "common.R"))
  }, envir = globalenv())
  args <- commandArgs(TRUE)
  if (length(args) && args[1L] == "--point") {
    if (length(args) != 8L) stop("usage: large.R --point METHOD ENGINE N P THREADS SEED OUT.rds")
    large_point(args[2L], args[3L], as.double(args[4L]), as.integer(args[5L]),
                as.integer(args[6L]), as.integer(args[7L]), args[8L])
  } else if (length(args) && grepl("^--show=", args[1L])) {
    # Prints a saved run again and writes its Markdown beside it.
    file <- sub("^--show=", "", args[1L])
    res <- readRDS(file)
    writeLines(large_markdown(res), paste0(sub("\\.rds$", "", file), ".md"))
    show_large(res)
  } else {
    bench_large(args)
  }
}
