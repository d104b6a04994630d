# Seconds of one step of the fast engine (engine_step(engine = "fast")):
# the local lines alone (normal = FALSE) and with the normal equations of
# the index step (normal = TRUE), at n = 10^4, 10^5, 10^6 and p = 10, 50,
# on one thread and on four; and the agreement of the fast sums with the
# exact engine at n = 3000.  From the package root:
#
#   Rscript bench/fast-step.R [--quick] [--threads=1,4]
#
# (--quick: n up to 10^5.)  The data are bench/common.R's index_data():
# standard Gaussian predictors, index u = X beta0, bandwidth
# h = 1.06 sd(u) n^(-1/5) (Silverman's rule).  Peak memory is R's heap
# growth during one call (every scratch array of the engine comes from R).
#
# Seconds on one AMD EPYC core (reference BLAS, a machine shared with other
# jobs), before the box-to-box translations (tree afce030) and after:
#
#                      normal = FALSE        normal = TRUE       peak MB
#      n   p          before   after        before    after    (TRUE, after)
#   1e4  10           0.062    0.020         0.117    0.041         6
#   1e5  10           0.645    0.073         1.23     0.166        53
#   1e6  10           7.18     0.995        13.6      1.90        520
#   1e4  50           0.060    0.019         0.270    0.089        16
#   1e5  50           0.659    0.071         3.04     0.547       146
#   1e6  50           6.95     1.10         45.7      6.02       1439
#
# Four threads, after: 1e5 p = 10 0.069 s, 1e5 p = 50 0.31 s, 1e6 p = 10
# 0.99 s (before: 0.354, 1.34, 4.46).  Agreement with the exact engine at
# n = 3000: 2.5e-14 at worst over a, b, rss, G and c, as before.
#
# The moments summed in chunks fixed by each box alone (results identical
# on any number of threads) cost nothing measurable: best of 27 runs in 3
# alternating rounds on a loaded machine, before / after, normal = TRUE,
# 1e4 p = 50 one thread 0.077 / 0.077 s, 1e5 p = 50 one thread 0.43 /
# 0.45 s, 1e5 p = 10 two threads 0.118 / 0.133 s, 1e6 p = 10 two threads
# (best of 12) 1.70 / 1.41 s.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1L])) else "bench"
  sys.source(file.path(here, "common.R"), envir = globalenv())
})
invisible(use_sparseindex())
args <- commandArgs(TRUE)
quick <- "--quick" %in% args
thr_arg <- grep("^--threads=", args, value = TRUE)
threads <- if (length(thr_arg))
  as.integer(strsplit(sub("^--threads=", "", thr_arg), ",")[[1L]]) else c(1L, 4L)
engine_step <- asNamespace("sparseindex")$engine_step

step_data <- function(n, p) {
  d <- index_data(n, p)
  u <- drop(d$X %*% d$beta0)
  list(u = u, y = d$y, X = d$X, w = rep(1, n), h = 1.06 * sd(u) * n^(-1 / 5))
}

peak_mb <- function(f) {
  invisible(gc(reset = TRUE))
  base <- sum(gc()[, 2L])
  f()
  sum(gc()[, 6L]) - base
}

sizes <- if (quick) c(1e4, 1e5) else c(1e4, 1e5, 1e6)
rows <- list()
for (p in c(10L, 50L)) for (n in sizes) {
  d <- step_data(n, p)
  for (k in threads) {
    options(sparseindex.threads = k)
    for (normal in c(FALSE, TRUE)) {
      f <- function() engine_step(d$u, d$y, if (normal) d$X else NULL, d$w, d$h,
                                  normal = normal, engine = "fast")
      s <- time_call(f, reps = 3L, budget = 10)
      row <- data.frame(n = n, p = p, threads = k, normal = normal,
                        seconds = signif(as.numeric(s), 3),
                        peak_mb = if (k == threads[1L]) round(peak_mb(f)) else NA)
      print(row, row.names = FALSE)
      rows[[length(rows) + 1L]] <- row
    }
  }
}
tab <- do.call(rbind, rows)

# Agreement with the exact engine: the largest difference relative to the
# largest absolute value, over a, b, G and c, and for the lines alone.
options(sparseindex.threads = 4L)
d <- step_data(3000, 10L)
ex <- engine_step(d$u, d$y, d$X, d$w, d$h, engine = "exact")
fa <- engine_step(d$u, d$y, d$X, d$w, d$h, engine = "fast")
rel <- function(a, b) {
  ok <- is.finite(a) & is.finite(b)
  max(abs(a[ok] - b[ok])) / max(abs(b[ok]))
}
agree <- vapply(c("a", "b", "rss", "G", "c"), function(k) rel(fa[[k]], ex[[k]]), 0)

cat("\nFast engine, one step (seconds, median of up to 3 runs)\n")
print(tab, row.names = FALSE)
cat("\nAgreement with the exact engine at n = 3000, p = 10 (relative):\n")
print(signif(agree, 2))
cat("\n")
print_info(machine_info())
