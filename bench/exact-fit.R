# Time, page faults and garbage collections of whole default fits through
# the exact engine: sindex(X, y, engine = "exact") on index_data(n, 10) at
# n = 1000 and 3000 (the default method, plix, with its bandwidth choice,
# adaptive path and relaxed refits: a few hundred engine calls).  From the
# package root:
#
#   Rscript bench/exact-fit.R [--quick] [--threads=4]
#
# --quick: n = 1000 only.  Page faults are the process's minor faults
# during the fit (/proc/self/stat, field 10; NA where it cannot be read):
# a kernel of 8 n^2 bytes taken fresh from the system in every engine call
# costs one fault per 4 kB page touched, a workspace kept for the fit costs
# them once.  gc_seconds is the time R spent collecting garbage during the
# fit (gc.time()), which scratch taken from R's heap in every call drives.
# Engine calls are counted by tracing engine_step and engine_link; angle is
# the angle in degrees between the fitted and the true direction.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1L])) else "bench"
  sys.source(file.path(here, "common.R"), envir = globalenv())
})
invisible(use_sparseindex())
args <- commandArgs(TRUE)
quick <- "--quick" %in% args
thr <- sub("^--threads=", "", grep("^--threads=", args, value = TRUE))
threads <- if (length(thr)) as.integer(thr) else 4L
options(sparseindex.threads = threads)

minor_faults <- function() {
  s <- tryCatch(readLines("/proc/self/stat", warn = FALSE),
                error = function(e) NA_character_)
  if (is.na(s)) return(NA_real_)
  # The command name (field 2) is in parentheses and may hold spaces.
  f <- strsplit(sub("^.*\\) ", "", s), " ", fixed = TRUE)[[1L]]
  as.double(f[8L])   # field 10 of the line, the 8th after the name
}

ns <- asNamespace("sparseindex")
calls <- 0L
count <- function() calls <<- calls + 1L
suppressMessages({
  trace("engine_step", count, print = FALSE, where = ns)
  trace("engine_link", count, print = FALSE, where = ns)
})

fit_once <- function(n) {
  d <- index_data(n, 10L)
  invisible(gc())
  calls <<- 0L
  gc0 <- gc.time()[1L]
  f0 <- minor_faults()
  t <- system.time(
    withCallingHandlers(fit <- sindex(d$X, d$y, engine = "exact"),
                        warning = function(w) invokeRestart("muffleWarning"))
  )[["elapsed"]]
  data.frame(n = n, p = 10L, threads = threads, seconds = signif(t, 3),
             engine_calls = calls,
             minor_faults = minor_faults() - f0,
             gc_seconds = signif(gc.time()[1L] - gc0, 3),
             angle = signif(angle_deg(fit$coefficients, d$beta0), 3))
}

sizes <- if (quick) 1000L else c(1000L, 3000L)
res <- do.call(rbind, lapply(sizes, fit_once))
cat("\ndefault fits through the exact engine (", tree_version(), ")\n", sep = "")
print(res, row.names = FALSE)
