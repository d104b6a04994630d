# The large-sample path on strong signals: does the choice made on the
# tuning subsample carry over to the fit on all rows?
#
#   R_LIBS=build/rlib Rscript bench/large-transfer.R [--cores=4] [--reps=20]
#       [--n=15000,30000,100000] [--big-n=1000000] [--big-reps=3]
#       [--big-cores=2] [--p=10,50] [--designs=ar,iid] [--seed=1]
#       [--tune-rows=10000] [--method=plix] [--out=build/bench/large-transfer.rds]
#
# Above `tune_rows` observations sindex() makes its choices (start,
# bandwidth, adaptive weights, penalty) on a subsample and fits the
# direction on all rows at the level carried over.  These designs have a
# strong signal (the linear fit alone has R-squared near 0.9), so a fit
# that is not nearly the truth, and above all the constant model, is a
# fault of that transfer, not of the data.
#
# Designs, b0 = (1, 1, 1, 0, ..., 0) / sqrt(3), p = 10 or 50:
#   ar:  rows N(0, S), S_jk = 0.5^|j - k|, y = sin(pi / 2 * x'b0) + 0.2 e;
#   iid: rows N(0, I), y = sin(x'b0) + 0.2 e.
# Replication r uses set.seed(seed + r - 1), then x, then e, as in
#   set.seed(2); n <- 3e4; X <- matrix(rnorm(n * 10), n) %*%
#     chol(0.5^abs(outer(1:10, 1:10, "-")))
#   y <- drop(sin(pi * X %*% c(1, 1, 1, rep(0, 7)) / sqrt(3) / 2) + 0.2 * rnorm(n))
# Each fit is the default sindex(x, y) (or with --method=smave | sim) on one
# thread; the fits run in
# --cores processes (--big-cores for n >= 1e6, where one fit at p = 50
# holds several copies of a 400 MB x).
#
# Per design, n and p: the replications, min and mean |cos| of the fitted
# with the true direction, how many fits have |cos| < 0.999, how many are
# the constant model, the share whose support is exactly {1, 2, 3}, and the
# median seconds of a fit.

transfer_data <- function(design, n, p, seed) {
  set.seed(seed)
  b0 <- c(1, 1, 1, rep(0, p - 3L)) / sqrt(3)
  if (design == "ar") {
    X <- matrix(rnorm(n * p), n) %*% chol(0.5^abs(outer(1:p, 1:p, "-")))
    y <- drop(sin(pi * X %*% b0 / 2) + 0.2 * rnorm(n))
  } else {
    X <- matrix(rnorm(n * p), n)
    y <- drop(sin(X %*% b0) + 0.2 * rnorm(n))
  }
  list(x = X, y = y, b0 = b0)
}

transfer_point <- function(design, n, p, seed, tune_rows, method = "plix") {
  options(sparseindex.threads = 1L)
  d <- transfer_data(design, n, p, seed)
  msgs <- character(0)
  t0 <- now()
  f <- tryCatch(withCallingHandlers(
    sparseindex::sindex(d$x, d$y, method = method, tune_rows = tune_rows),
    warning = function(w) {
      msgs <<- c(msgs, conditionMessage(w)); invokeRestart("muffleWarning")
    },
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m)); invokeRestart("muffleMessage")
    }), error = function(e) e)
  secs <- now() - t0
  if (inherits(f, "error"))
    return(data.frame(design = design, n = n, p = p, seed = seed, cos = NA_real_,
                      nonzero = NA_integer_, exact = NA, zero = NA, h = NA_real_,
                      penalty = NA_real_, seconds = secs,
                      note = paste("error:", conditionMessage(f))))
  b <- f$coefficients
  S <- b != 0
  data.frame(design = design, n = n, p = p, seed = seed,
             cos = if (any(S)) abs(sum(b * d$b0)) / sqrt(sum(b^2) * sum(d$b0^2)) else 0,
             nonzero = sum(S), exact = identical(unname(which(S)), 1:3), zero = f$zero,
             h = f$h, penalty = f$penalty, seconds = secs,
             note = paste(unique(trimws(msgs)), collapse = " | "))
}

transfer_summary <- function(res) {
  keys <- unique(res[c("design", "n", "p")])
  do.call(rbind, lapply(seq_len(nrow(keys)), function(i) {
    k <- keys[i, ]
    r <- res[res$design == k$design & res$n == k$n & res$p == k$p, ]
    cs <- r$cos
    cs[is.na(cs)] <- 0
    data.frame(design = k$design, n = k$n, p = k$p, reps = nrow(r),
               min_cos = min(cs), mean_cos = mean(cs),
               below_0.999 = sum(cs < 0.999), constant = sum(r$zero %in% TRUE),
               errors = sum(is.na(r$cos)), exact_support = mean(r$exact %in% TRUE),
               median_s = stats::median(r$seconds))
  }))
}

bench_transfer <- function(args) {
  value <- function(key, default) {
    a <- grep(paste0("^--", key, "="), args, value = TRUE)
    if (length(a)) sub(paste0("^--", key, "="), "", a[length(a)]) else default
  }
  nums <- function(s) as.double(strsplit(s, ",", fixed = TRUE)[[1L]])
  cores <- as.integer(value("cores", "4"))
  big_cores <- as.integer(value("big-cores", as.character(min(cores, 2L))))
  reps <- as.integer(value("reps", "20"))
  big_reps <- as.integer(value("big-reps", "3"))
  ns <- nums(value("n", "15000,30000,100000"))
  big_n <- nums(value("big-n", "1000000"))
  ps <- as.integer(nums(value("p", "10,50")))
  designs <- strsplit(value("designs", "ar,iid"), ",", fixed = TRUE)[[1L]]
  seed <- as.integer(value("seed", "1"))
  tune_rows <- as.double(value("tune-rows", "10000"))
  method <- value("method", "plix")
  if (!method %in% c("plix", "smave", "sim")) stop("--method: plix, smave or sim")
  out <- value("out", file.path(bench_root(), "build", "bench", "large-transfer.rds"))
  if (!all(designs %in% c("ar", "iid"))) stop("--designs: ar and/or iid")
  if (anyNA(c(cores, big_cores, reps, big_reps)) || cores < 1L || big_cores < 1L)
    stop("--cores, --big-cores, --reps and --big-reps must be whole numbers")
  use_sparseindex()
  print_info(machine_info())
  grid <- function(ns, reps) expand.grid(seed = seed + seq_len(reps) - 1L, p = ps,
                                         n = ns, design = designs,
                                         stringsAsFactors = FALSE)
  run <- function(g, k) {
    if (!nrow(g)) return(NULL)
    # The largest points first, so that the processes finish together.
    g <- g[order(-g$n * g$p), ]
    parts <- parallel::mclapply(seq_len(nrow(g)), function(i)
      transfer_point(g$design[i], g$n[i], g$p[i], g$seed[i], tune_rows, method),
      mc.cores = k, mc.preschedule = FALSE)
    bad <- vapply(parts, inherits, logical(1), "try-error")
    if (any(bad)) stop("a fit's process failed: ", as.character(parts[[which(bad)[1L]]]))
    do.call(rbind, parts)
  }
  res <- rbind(run(grid(ns, reps), cores),
               if (big_reps > 0L) run(grid(big_n, big_reps), big_cores))
  res <- res[order(res$design, res$p, res$n, res$seed), ]
  dir.create(dirname(out), recursive = TRUE, showWarnings = FALSE)
  saveRDS(res, out)
  old <- options(width = 200L)
  on.exit(options(old))
  show(transfer_summary(res), paste0("sindex(method = \"", method, "\") above tune_rows = ",
                                    tune_rows, ": |cos| with the truth"), 5L)
  worst <- res[is.na(res$cos) | res$cos < 0.999, ]
  if (nrow(worst)) show(worst, "Fits with |cos| < 0.999", 5L)
  cat("saved to", out, "\n")
  invisible(res)
}

if (sys.nframe() == 0L) {
  local({
    file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
    source(file.path(dirname(sub("^--file=", "", file_arg[1L])), "common.R"))
  }, envir = globalenv())
  bench_transfer(commandArgs(TRUE))
}
