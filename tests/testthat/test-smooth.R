# Kernel weights, kernel regression, weighted line fits and local linear
# smoothing, called through .C.

gauss <- function(d2, h) exp(-d2 / (2 * h^2))

fit_line <- function(f, y, x, w, lambda = NULL) {
  n <- length(y)
  r <- if (is.null(lambda)) si_call(f, n, y, x, w, 0, 0, NAOK = TRUE)
       else si_call(f, n, y, x, w, lambda, 0, 0, NAOK = TRUE)
  k <- length(r)
  c(a = r[[k - 1]], b = r[[k]])
}

test_that("the smoothing routines are found by name", {
  expect_exported(si_exported_names$smooth)
})

test_that("line fits on three points follow the least-squares and lasso tables", {
  y <- c(1, 3, 5); x <- c(0, 1, 2); w1 <- rep(1, 3); w2 <- rep(2, 3)
  expect_identical(fit_line("uniwlse", y, x, w1), c(a = 1, b = 2))
  expect_identical(fit_line("uniwlse", y, x, w2), c(a = 1, b = 2))
  # Sxy = 4 and Sxx = 2 with unit weights, 8 and 4 with weights 2.
  cases <- list(
    list(w = w1, lambda = 0,    a = 1,   b = 2),
    list(w = w1, lambda = 1,    a = 1.5, b = 1.5),
    list(w = w1, lambda = 4,    a = 3,   b = 0),     # |Sxy| = lambda: zero slope
    list(w = w1, lambda = 5,    a = 3,   b = 0),
    list(w = w1, lambda = -1,   a = 0,   b = 0),
    list(w = w1, lambda = Inf,  a = 3,   b = 0),
    list(w = w1, lambda = NaN,  a = 3,   b = NaN),
    list(w = w2, lambda = 4,    a = 2,   b = 1)
  )
  for (cs in cases)
    expect_identical(fit_line("unilasso", y, x, cs$w, cs$lambda), c(a = cs$a, b = cs$b),
                     info = paste("lambda", cs$lambda, "weight", cs$w[1]))
  # Falling data: Sxy = -4, the slope is shrunk towards zero from below.
  expect_identical(fit_line("unilasso", c(5, 3, 1), x, w1, 1), c(a = 4.5, b = -1.5))
})

test_that("degenerate line fits keep the slope as computed and fall back to the mean", {
  # Only the point (0, 7) carries weight: Sxx = Sxy = 0.
  y <- c(7, 2); x <- c(0, 1); w <- c(1, 0)
  expect_identical(fit_line("uniwlse", y, x, w), c(a = 7, b = NaN))
  expect_identical(fit_line("unilasso", y, x, w, 0), c(a = 7, b = 0))
  # Sxx underflows to 0 while Sxy does not: the slope is infinite and the
  # intercept is the weighted mean.
  expect_identical(fit_line("uniwlse", c(1, 3), c(1e-170, 0), c(1, 1)), c(a = 2, b = -Inf))
  # All weights zero: nothing to fit, except that a negative lambda gives zeros.
  z <- rep(0, 3)
  expect_identical(fit_line("uniwlse", y = c(1, 3, 5), x = c(0, 1, 2), w = z), c(a = NaN, b = NaN))
  expect_identical(fit_line("unilasso", c(1, 3, 5), c(0, 1, 2), z, 1), c(a = NaN, b = NaN))
  expect_identical(fit_line("unilasso", c(1, 3, 5), c(0, 1, 2), z, -1), c(a = 0, b = 0))
  # No points: the empty sums make the means 0/0.
  empty <- function(f, ...) { r <- si_call(f, 0L, 1, 1, 1, ..., 9, 9, NAOK = TRUE); unlist(tail(r, 2)) }
  expect_identical(empty("uniwlse"), c(NaN, NaN))
  expect_identical(empty("unilasso", 0), c(NaN, 0))
  expect_identical(empty("unilasso", NaN), c(NaN, NaN))
  expect_identical(empty("unilasso", -2), c(0, 0))
})

test_that("uniwlse agrees with lm.wfit and unilasso with the soft-thresholded slope", {
  set.seed(41)
  n <- 60
  # A large common offset in x makes raw moments cancel badly.
  x <- 1e4 + rnorm(n); y <- 3 - 2 * x + rnorm(n); w <- runif(n, 0.1, 2)
  ref <- lm.wfit(cbind(1, x), y, w)$coefficients
  fit <- fit_line("uniwlse", y, x, w)
  expect_equal(unname(fit), unname(ref), tolerance = 1e-9)

  S <- sum(w); xb <- sum(w * x) / S; yb <- sum(w * y) / S
  Sxx <- sum(w * (x - xb)^2); Sxy <- sum(w * (x - xb) * (y - yb))
  expect_identical(fit_line("unilasso", y, x, w, 0), fit)
  for (lambda in abs(Sxy) * c(0.2, 0.7, 0.999, 1.5)) {
    r <- fit_line("unilasso", y, x, w, lambda)
    b <- sign(Sxy) * max(abs(Sxy) - lambda, 0) / Sxx
    expect_equal(unname(r), c(yb - xb * b, b), tolerance = 1e-12, info = paste(lambda))
    # Optimality: zero intercept gradient, slope gradient lambda*sign(b) or within [-lambda, lambda].
    res <- y - r[["a"]] - r[["b"]] * x
    expect_lt(abs(sum(w * res)), 1e-9 * sum(w * abs(y)))
    g <- sum(w * (x - xb) * res)
    if (r[["b"]] != 0) expect_equal(g, lambda * sign(r[["b"]]), tolerance = 1e-8)
    else expect_lte(abs(g), lambda)
  }
})

test_that("uniweight builds the symmetric kernel matrix with the requested diagonal", {
  u <- c(0, 1, 3)
  off <- matrix(c(0, exp(-0.5), exp(-4.5),
                  exp(-0.5), 0, exp(-2),
                  exp(-4.5), exp(-2), 0), 3, 3)
  for (sw in c(1L, 0L, 2L, -1L)) {
    W <- si_call("uniweight", 3L, u, 1, sw, double(9))[[5]]
    expect_identical(matrix(W, 3, 3), off + diag(if (sw != 0) 1 else 0, 3), info = paste(sw))
    expect_identical(si_call("uniweight", 1L, 5, 1, sw, 7)[[5]], if (sw != 0) 1 else 0)
  }
  # Unsorted data with ties and a negative bandwidth, against the kernel of all
  # pairs: element (i, j) is the weight of observation i about observation j.
  set.seed(42)
  n <- 600L
  u <- round(rnorm(n), 1); u[7] <- u[3]
  W <- matrix(si_call("uniweight", n, u, -0.7, 0L, rep(NaN, n * n), NAOK = TRUE)[[5]], n, n)
  expect_identical(W, t(W))
  expect_identical(diag(W), double(n))
  ref <- gauss(outer(u, u, "-")^2, 0.7)
  off <- row(W) != col(W)
  expect_lt(max(abs(W[off] / ref[off] - 1)), 1e-13)
  expect_identical(W[3, 7], 1)
  expect_identical(W, matrix(si_call("uniweight", n, u, 0.7, 0L, double(n * n))[[5]], n, n))
})

test_that("calwvec weighs rows about a point given with a stride", {
  set.seed(43)
  n <- 9L; p <- 3L; h <- 0.8
  X <- matrix(rnorm(n * p), n, p); x0 <- rnorm(p)
  ref <- gauss(rowSums(sweep(X, 2, x0)^2), h)
  expect_equal(si_call("calwvec", n, p, X, h, x0, 1L, double(n))[[7]], ref, tolerance = 1e-15)
  # Row r of X as the centre: the tail of X from element (r, 0), stride n.
  r <- 4L
  wv <- si_call("calwvec", n, p, X, -h, c(X)[r:(n * p)], n, double(n))[[7]]
  expect_identical(wv[r], 1)
  expect_equal(wv, gauss(rowSums(sweep(X, 2, X[r, ])^2), h), tolerance = 1e-15)
  expect_identical(wv, si_call("calwvec", n, p, X, h, c(X)[r:(n * p)], n, double(n))[[7]])
  expect_identical(si_call("calwvec", n, 0L, X, h, 0, 1L, double(n))[[7]], rep(1, n))
})

test_that("kernelreg is the kernel-weighted mean of the responses", {
  set.seed(44)
  n <- 30L; p <- 2L; m <- 7L; h <- 0.6
  X <- matrix(rnorm(n * p), n, p); y <- rnorm(n); w <- runif(n, 0, 2)
  X0 <- matrix(rnorm(m * p), m, p)
  d2 <- outer(rowSums(X0^2), rowSums(X^2), "+") - 2 * X0 %*% t(X)
  K <- gauss(d2, h) * rep(w, each = m)
  yhat <- si_call("kernelreg", n, p, y, X, h, w, m, X0, double(m))[[9]]
  expect_equal(yhat, drop(K %*% y) / rowSums(K), tolerance = 1e-12)
  expect_identical(si_call("kernelreg", n, p, y, X, -h, w, m, X0, double(m))[[9]], yhat)
  # Without coordinates every weight is 1: the w-weighted mean everywhere.
  p0 <- si_call("kernelreg", n, 0L, y, X, h, w, m, X0, double(m))[[9]]
  expect_equal(p0, rep(sum(w * y) / sum(w), m), tolerance = 1e-14)
  # No weight at all, or no observations: 0/0.
  expect_identical(si_call("kernelreg", n, p, y, X, h, double(n), m, X0, double(m))[[9]], rep(NaN, m))
  expect_identical(si_call("kernelreg", 0L, p, y, X, h, w, m, X0, double(m))[[9]], rep(NaN, m))
  expect_identical(si_call("kernelreg", n, p, y, X, h, w, 0L, X0, 5)[[9]], 5)
})

test_that("uniloclin is the Gaussian-weighted least-squares line at each point", {
  set.seed(45)
  n <- 80L; h <- 0.4
  x <- runif(n, -2, 2); y <- sin(2 * x) + rnorm(n, sd = 0.1); w <- runif(n, 0.5, 1.5)
  x0 <- c(-2.5, -1, 0, 0.3, 1.7, 2.4)
  m <- length(x0)
  r <- si_call("uniloclin", n, y, x, h, w, m, x0, double(m), double(m))
  ref <- sapply(x0, function(t) lm.wfit(cbind(1, x - t), y, gauss((x - t)^2, h) * w)$coefficients)
  expect_equal(r[[8]], ref[1, ], tolerance = 1e-10)
  expect_equal(r[[9]], ref[2, ], tolerance = 1e-10)
  expect_identical(si_call("uniloclin", n, y, x, -h, w, m, x0, double(m), double(m))[8:9], r[8:9])

  # An exact line is reproduced with its slope.
  yl <- 2 + 3 * x
  rl <- si_call("uniloclin", n, yl, x, h, w, m, x0, double(m), double(m))
  expect_equal(rl[[8]], 2 + 3 * x0, tolerance = 1e-12)
  expect_equal(rl[[9]], rep(3, m), tolerance = 1e-12)
  # An infinite bandwidth gives the w-weighted line of all the data.
  ri <- si_call("uniloclin", n, y, x, Inf, w, m, x0, double(m), double(m), NAOK = TRUE)
  g <- lm.wfit(cbind(1, x), y, w)$coefficients
  expect_equal(ri[[9]], rep(g[[2]], m), tolerance = 1e-12)
  expect_equal(ri[[8]], g[[1]] + g[[2]] * x0, tolerance = 1e-12)
  # Every weight underflows far from the data, and a NaN point weighs nothing.
  rf <- si_call("uniloclin", n, y, x, h, w, 2L, c(1e6, NaN), double(2), double(2), NAOK = TRUE)
  expect_identical(rf[8:9], list(c(NaN, NaN), c(NaN, NaN)))
  expect_identical(si_call("uniloclin", n, y, x, h, w, 0L, 0, 5, 6)[8:9], list(5, 6))
})

test_that("uniloclin_exp evaluates the line fitted at the nearer end of the data", {
  x <- c(2, 0, 3, 1); y <- c(4, 0, 9, 1); w <- rep(1, 4); h <- 0.9
  ends <- si_call("uniloclin", 4L, y, x, h, w, 2L, c(0, 3), double(2), double(2))
  a <- ends[[8]]; b <- ends[[9]]
  x0 <- c(-1, 4, 1.5, 1.6, NaN, 0.5)
  r <- si_call("uniloclin_exp", 4L, y, x, h, w, 6L, x0, double(6), double(6), NAOK = TRUE)
  side <- c(1, 2, 1, 2, 2, 1)     # 1.5 is the midpoint and takes the lower end
  e <- c(0, 3)[side]
  expect_identical(r[[9]], b[side])
  expect_equal(r[[8]], (x0 - e) * b[side] + a[side], tolerance = 1e-15)
  expect_identical(r[[8]][5], NaN)

  # An exact line extends as itself on both sides.
  set.seed(46)
  xl <- runif(25, -1, 1)
  rl <- si_call("uniloclin_exp", 25L, 2 + 3 * xl, xl, 0.5, rep(1, 25), 3L, c(-3, 0.1, 5),
                double(3), double(3))
  expect_equal(rl[[8]], 2 + 3 * c(-3, 0.1, 5), tolerance = 1e-12)
  expect_equal(rl[[9]], rep(3, 3), tolerance = 1e-12)
  # One observation cannot give a slope; none gives no line at all.
  expect_identical(si_call("uniloclin_exp", 1L, 2, 1, h, 1, 2L, c(0, 5), double(2), double(2))[8:9],
                   list(c(NaN, NaN), c(NaN, NaN)))
  for (n in c(0L, -1L))
    expect_identical(si_call("uniloclin_exp", n, 2, 1, h, 1, 2L, c(0, 5), double(2), double(2))[8:9],
                     list(c(NaN, NaN), c(NaN, NaN)))
})
