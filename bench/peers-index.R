# The single-index fit against the peers for sufficient dimension reduction
# and single-index models, on simulated single-index data (index_data():
# y = sin(u) + u + noise, u = X beta0 with three nonzero coefficients), for
# n = 200, 500, 1000, 2000 and p = 10, 50.
#
#   Rscript bench/peers-index.R [--quick]      (or through bench/run.R)
#
# Every fit runs in a fresh R process (bench/fit-one.R), one after another,
# started with MALLOC_MMAP_THRESHOLD_=65536 so that every large block is
# mapped on allocation and unmapped on release: the resident-set peak then
# counts each large array a fit allocates, instead of reusing freed memory
# the process already held (which would hide it).  The same for every
# method.  Columns:
#   seconds  median elapsed time of the whole fit (reps of them; fewer for
#            the slow fits, see time_budget);
#   angle    degrees between the estimated and the true direction;
#   peak_mb  peak resident memory of the fit above the process's before it.
# The fits:
#   sparseindex: sindex(x, y, method = "plix" | "smave" | "sim") with its
#     defaults (OPG start, Silverman bandwidth, penalty 0.1 for the first two);
#   MAVE: mave.compute(x, y, method = "meanMAVE" | "csMAVE", max.dim = 1,
#     screen = p), its own bandwidths; csMAVE (the central space, a harder
#     target than the mean's) only where n p <= 5000, being slow;
#   np: npindexbw(method = "ichimura", nmulti = 1) then npindex, the
#     direction and bandwidth by leave-one-out least squares, only where
#     n <= np_max_n(p), its cost growing fast with n and p.

index_methods <- function() {
  list(
    plix     = list(package = "sparseindex", run = function(n, p) TRUE),
    smave    = list(package = "sparseindex", run = function(n, p) TRUE),
    sim      = list(package = "sparseindex", run = function(n, p) TRUE),
    meanMAVE = list(package = "MAVE", run = function(n, p) TRUE),
    csMAVE   = list(package = "MAVE", run = function(n, p) n * p <= 5000),
    npindex  = list(package = "np", run = function(n, p) n <= np_max_n(p))
  )
}

# The largest n at which npindex is run, by p: it takes about 15 s at
# n = 200 and 30 s at n = 500 for p = 10, and over 5 minutes at n = 200 for
# p = 50.
np_max_n <- function(p) if (p <= 10L) 500L else 0L

run_fit <- function(method, n, p, reps, budget, seed = 1L, timeout = 600) {
  out <- tempfile("fit", fileext = ".rds")
  on.exit(unlink(out))
  script <- file.path(bench_root(), "bench", "fit-one.R")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script), method, n, p, seed, reps, budget, shQuote(out)),
                    env = "MALLOC_MMAP_THRESHOLD_=65536", stdout = FALSE,
                    stderr = FALSE, timeout = timeout)
  if (status != 0L || !file.exists(out))
    return(list(method = method, n = n, p = p, seconds = NA_real_, reps = 0L,
                angle = NA_real_, peak_mb = NA_real_, iterations = NA_integer_,
                converged = NA, h = NA_real_,
                error = if (status == 124L) "timed out" else paste("exit status", status)))
  readRDS(out)
}

bench_index <- function(quick = FALSE, ns = c(200L, 500L, 1000L, 2000L),
                        ps = c(10L, 50L)) {
  if (quick) { ns <- c(200L, 500L); ps <- 10L }
  methods <- index_methods()
  pkgs <- unique(vapply(methods, `[[`, "", "package"))
  have <- vapply(pkgs, has_pkg, logical(1))
  notes <- sprintf("%s is not installed: its fits are skipped (bench/install-peers.R installs it)",
                   pkgs[!have])
  rows <- list()
  for (p in ps) for (n in ns) for (m in names(methods)) {
    me <- methods[[m]]
    if (!have[[me$package]] || !me$run(n, p)) next
    if (quick && me$package != "sparseindex" && m != "meanMAVE" && n > min(ns)) next
    # Up to 3 fits, fewer once they pass time_budget seconds in all.
    r <- run_fit(m, n, p, reps = if (quick) 1L else 3L,
                 budget = if (quick) 1 else time_budget(n, p))
    rows[[length(rows) + 1L]] <- data.frame(
      n = n, p = p, package = me$package, method = m, seconds = r$seconds,
      reps = r$reps, angle = r$angle, peak_mb = r$peak_mb,
      iterations = r$iterations,
      note = if (!is.na(r$error)) r$error
             else if (isFALSE(r$converged)) "not converged" else "")
  }
  notes <- c(notes,
    "csMAVE runs only where n p <= 5000: it takes 9 s at n = 1000, p = 10 and 15 s at n = 200, p = 50",
    sprintf("npindex runs only for p = 10 and n <= %d: at n = 200, p = 50 it takes over 5 minutes",
            np_max_n(10L)))
  list(fits = do.call(rbind, rows), notes = notes)
}

# Seconds of repeated fits allowed per method and size, after the first.
time_budget <- function(n, p) if (n * p <= 1e4) 3 else 1

show_index <- function(res) {
  show(res$fits, paste0(
    "Single-index fits: median seconds of the whole fit, angle (degrees) to ",
    "the true direction, peak resident MB above the process's before the fit"))
  if (length(res$notes)) cat(paste0("note: ", res$notes, "\n"), sep = "")
  invisible(res)
}

if (sys.nframe() == 0L) {
  local({
    file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
    source(file.path(dirname(sub("^--file=", "", file_arg[1L])), "common.R"))
  })
  use_sparseindex()
  show_index(bench_index(quick = "--quick" %in% commandArgs(TRUE)))
}
