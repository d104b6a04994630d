# Timings of the local weight matrix (uniweight) and of local linear
# evaluation (uniloclin) against plain R and KernSmooth::locpoly.
#
#   R CMD INSTALL --library=build/rlib . && R_LIBS=build/rlib Rscript bench/smooth.R
#
# Prints the median elapsed seconds of a few runs for each size.
suppressPackageStartupMessages(library(sparseindex))

med_time <- function(f, reps = 5) {
  median(replicate(reps, system.time(f())[["elapsed"]]))
}

uniweight_c <- function(u, h, selfweight = 0L, size = length(u)) {
  n <- length(u)
  matrix(.C("uniweight", n, u, h, selfweight, double(size * size),
            PACKAGE = "sparseindex")[[5]], size, size)
}
uniweight_r <- function(u, h) {
  W <- exp(outer(u, u, "-")^2 * (-0.5 / h^2)); diag(W) <- 0; W
}

uniloclin_c <- function(y, x, h, w, x0) {
  m <- length(x0)
  r <- .C("uniloclin", length(y), y, x, h, w, m, x0, double(m), double(m),
          PACKAGE = "sparseindex")
  cbind(a = r[[8]], b = r[[9]])
}
# The same estimator written in R: one weighted line per evaluation point.
uniloclin_r <- function(y, x, h, w, x0) {
  t(vapply(x0, function(t) {
    d <- x - t; k <- exp(d^2 * (-0.5 / h^2)) * w
    S <- sum(k); db <- sum(k * d) / S; yb <- sum(k * y) / S
    b <- sum(k * (d - db) * (y - yb)) / sum(k * (d - db)^2)
    c(a = yb - db * b, b = b)
  }, numeric(2)))
}

has_ks <- requireNamespace("KernSmooth", quietly = TRUE)
set.seed(1)
rows <- list()
for (n in c(500L, 2000L, 5000L)) {
  u <- rnorm(n); y <- sin(2 * u) + rnorm(n, sd = 0.2); w <- rep(1, n); h <- 0.2
  reps <- if (n >= 5000L) 3 else 5
  stopifnot(isTRUE(all.equal(uniweight_c(u, h), uniweight_r(u, h), tolerance = 1e-14)))
  stopifnot(isTRUE(all.equal(uniloclin_c(y, u, h, w, u), uniloclin_r(y, u, h, w, u),
                             tolerance = 1e-10)))
  rows[[length(rows) + 1]] <- data.frame(
    n = n,
    uniweight = med_time(function() uniweight_c(u, h), reps),
    uniweight_R = med_time(function() uniweight_r(u, h), reps),
    # What .C spends allocating and copying an n x n argument in and out,
    # part of every uniweight time above.
    copy_nxn = med_time(function() uniweight_c(u[1], h, size = n), reps),
    uniloclin = med_time(function() uniloclin_c(y, u, h, w, u), reps),
    uniloclin_R = med_time(function() uniloclin_r(y, u, h, w, u), reps),
    # locpoly bins the data onto a grid: a different, approximate estimator,
    # shown for scale (gridsize = n points, derivative 0 and 1).
    locpoly = if (has_ks) med_time(function() {
      KernSmooth::locpoly(u, y, bandwidth = h, gridsize = n)
      KernSmooth::locpoly(u, y, drv = 1L, bandwidth = h, gridsize = n)
    }, reps) else NA_real_)
}
cat("median elapsed seconds; uniloclin evaluated at all n data points\n")
print(do.call(rbind, rows), row.names = FALSE)
