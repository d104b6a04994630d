# Time of cv.sindex over 4 penalties (method "plix", at the default fit's
# bandwidth), serially and on a 2-worker PSOCK cluster, for a few sample
# sizes at p = 8.  Run from the package root after installing into build/rlib:
#
#   R CMD INSTALL --library=build/rlib . && R_LIBS=build/rlib Rscript bench/cv.R
#
# Prints the elapsed time (s) of each run (median of 3) and checks that the
# two backends agree.
suppressPackageStartupMessages(library(sparseindex))

median_s <- function(f, reps = 3L) {
  t <- vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], double(1))
  median(t)
}

p <- 8L
beta0 <- c(2, 1, -1, rep(0, p - 3)) / sqrt(6)
cl <- parallel::makePSOCKcluster(2L)
invisible(parallel::clusterCall(cl, function(lp) .libPaths(lp), .libPaths()))
invisible(parallel::clusterEvalQ(cl, library(sparseindex)))

rows <- list()
for (n in c(100L, 200L, 400L)) {
  set.seed(n)
  x <- matrix(rnorm(n * p), n, p)
  y <- sin(drop(x %*% beta0)) + 0.2 * rnorm(n)
  # The same folds for both backends: they are drawn from the session's
  # seed.
  run <- function(cl) {
    set.seed(1)
    suppressWarnings(cv.sindex(x, y, method = "plix",
                               penalty = c(0.3, 0.1, 0.03, 0.01), cl = cl,
                               progress = FALSE))
  }
  serial <- NULL
  t_serial <- median_s(function() serial <<- run(NULL))
  par <- NULL
  t_par <- median_s(function() par <<- run(cl))
  serial$call <- par$call <- NULL
  rows[[length(rows) + 1L]] <- data.frame(
    n = n, grid = length(serial$cvm), serial_s = t_serial, cluster2_s = t_par,
    speedup = t_serial / t_par, identical = identical(serial, par))
}
parallel::stopCluster(cl)
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
