# Time of one call of each whole single-index iteration and of OPGlasso,
# for a few sample sizes at p = 10.  Run from the package root after
# installing into build/rlib:
#
#   R CMD INSTALL --library=build/rlib . && R_LIBS=build/rlib Rscript bench/index.R
#
# Prints the median elapsed time (ms) over several calls.
suppressPackageStartupMessages(library(sparseindex))

median_ms <- function(f, reps) {
  f()  # warm up
  t <- vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], double(1))
  1000 * median(t)
}

p <- 10L
beta0 <- c(3, -2, 1.5, rep(0, p - 3)); beta0 <- beta0 / sqrt(sum(beta0^2))
rows <- list()
for (n in c(200L, 500L, 1000L)) {
  set.seed(n)
  X <- matrix(rnorm(n * p), n, p)
  u <- drop(X %*% beta0)
  y <- sin(u) + u + 0.1 * rnorm(n)
  beta <- rep(1 / sqrt(p), p)
  h <- 0.5
  reps <- if (n <= 500) 9L else 5L
  calls <- list(
    sim_update = function() .C("sim_update", n, p, y, X, h, beta, 1L, double(n), double(n),
                               double(p), PACKAGE = "sparseindex"),
    plix_update = function() .C("plix_update", n, p, y, X, h, 0.05, beta, 1L, double(n),
                                double(n), double(p), PACKAGE = "sparseindex"),
    sMAVE_update = function() .C("sMAVE_update", n, p, y, X, h, 20, beta, 1L, double(n),
                                 double(n), double(p), PACKAGE = "sparseindex"),
    OPGlasso = function() .C("OPGlasso", n, p, y, X, 2, 0.1, double(p * n),
                             PACKAGE = "sparseindex")
  )
  for (nm in names(calls))
    rows[[length(rows) + 1]] <- data.frame(routine = nm, n = n, p = p,
                                           ms = round(median_ms(calls[[nm]], reps), 1))
}
print(do.call(rbind, rows), row.names = FALSE)
