# One single-index fit in a fresh R process, for bench/peers-index.R:
#
#   Rscript bench/fit-one.R METHOD N P SEED REPS BUDGET OUT.rds
#
# METHOD is a sindex() method ("plix", "smave", "sim"), a MAVE method
# ("meanMAVE", "csMAVE") or "npindex".  The data are index_data(N, P, SEED).
#
# Memory: after the packages are loaded, the data made and one untimed fit
# of 40 rows and at most 5 columns (which pages in the code the fit runs,
# at little cost), the peak resident
# set size of the process (VmHWM) is reset to the current one (writing 5 to
# /proc/self/clear_refs) and the fit is run once.  peak_mb is VmHWM after it
# minus VmRSS before it: the largest amount of memory the fit held at once
# beyond what the process already had, R's heap and the compiled code's
# allocations alike.  NA where /proc does not allow it.
#
# Time: elapsed seconds of that fit and of further fits, up to REPS in all,
# while the total stays within BUDGET seconds.  Saves a list to OUT.rds.
args <- commandArgs(TRUE)
if (length(args) != 7L) stop("usage: fit-one.R METHOD N P SEED REPS BUDGET OUT.rds")
method <- args[1L]
n <- as.integer(args[2L]); p <- as.integer(args[3L]); seed <- as.integer(args[4L])
reps <- as.integer(args[5L]); budget <- as.double(args[6L]); out <- args[7L]

local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  source(file.path(dirname(sub("^--file=", "", file_arg[1L])), "common.R"))
}, envir = globalenv())

ours <- c("plix", "smave", "sim")
fit_fun <- if (method %in% ours) {
  suppressPackageStartupMessages(library(sparseindex))
  function(X, y) {
    f <- sindex(X, y, method = method)
    list(direction = f$coefficients, iterations = f$iterations,
         converged = f$converged, h = f$h)
  }
} else if (method %in% c("meanMAVE", "csMAVE")) {
  loadNamespace("MAVE")
  # No screening of variables (its default keeps n / log(n) of them), one
  # direction.
  function(X, y) {
    f <- MAVE::mave.compute(X, y, method = method, max.dim = 1L, screen = ncol(X))
    list(direction = drop(f$dir[[1L]]), iterations = NA_integer_,
         converged = NA, h = NA_real_)
  }
} else if (method == "npindex") {
  loadNamespace("np")
  options(np.messages = FALSE)
  # Ichimura's least-squares single-index estimator: the direction and the
  # bandwidth by leave-one-out least squares, one start.
  function(X, y) {
    bw <- np::npindexbw(xdat = X, ydat = y, method = "ichimura", nmulti = 1L)
    f <- np::npindex(bws = bw)
    list(direction = bw$beta, iterations = NA_integer_, converged = NA,
         h = bw$bw, fitted = f$mean)
  }
} else stop("unknown method ", method)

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
small <- index_data(40L, min(p, 5L), seed + 1L)
invisible(tryCatch(suppressWarnings(fit_fun(small$X, small$y)), error = function(e) NULL))
invisible(gc())

result <- tryCatch({
  can_reset <- reset_peak()
  base <- status_mb("VmRSS")
  t0 <- now(); f <- suppressWarnings(fit_fun(d$X, d$y)); times <- now() - t0
  peak <- if (can_reset) status_mb("VmHWM") - base else NA_real_
  while (length(times) < reps && sum(times) + times[1L] <= budget) {
    t0 <- now(); suppressWarnings(fit_fun(d$X, d$y)); times <- c(times, now() - t0)
  }
  list(method = method, n = n, p = p, seconds = stats::median(times),
       reps = length(times), angle = angle_deg(f$direction, d$beta0),
       peak_mb = peak, iterations = f$iterations, converged = f$converged,
       h = f$h, error = NA_character_)
}, error = function(e)
  list(method = method, n = n, p = p, seconds = NA_real_, reps = 0L,
       angle = NA_real_, peak_mb = NA_real_, iterations = NA_integer_,
       converged = NA, h = NA_real_, error = conditionMessage(e)))
saveRDS(result, out)
