# The thin wrappers of the smoothing and gradient routines.

test_that("opg returns the leading eigenvector of the outer products of the gradients", {
  x <- as.matrix(sindex_sim[, -1])
  o <- opg(x, sindex_sim$y)
  expect_equal(dim(o$gradients), c(200L, 10L))
  M <- crossprod(o$gradients) / 200
  expect_equal(drop(M %*% o$direction), o$values[1] * o$direction)
  expect_equal(sum(o$direction^2), 1)
  expect_named(o$direction, colnames(x))
  b <- attr(sindex_sim, "beta")
  expect_gt(abs(sum(o$direction * b)), 0.95)
  expect_equal(o$h, (4 / 12)^(1 / 14) * 200^(-1 / 14) * sqrt(mean(apply(x, 2, var))))
})

test_that("kernel_regression is the Nadaraya-Watson sum", {
  set.seed(3)
  x <- matrix(runif(40), 20, 2); y <- rnorm(20); w <- runif(20)
  x0 <- matrix(runif(6), 3, 2); h <- 0.3
  direct <- apply(x0, 1, function(t) {
    k <- exp(-colSums((t(x) - t)^2) / (2 * h^2)) * w
    sum(k * y) / sum(k)
  })
  expect_equal(kernel_regression(x, y, x0, h = h, weights = w), direct)
  # One predictor as a vector.
  expect_equal(kernel_regression(x[, 1], y, x0[, 1], h = h),
               kernel_regression(x[, 1, drop = FALSE], y, x0[, 1, drop = FALSE], h = h))
})

test_that("local_linear fits the kernel-weighted line, and extends by the end lines", {
  set.seed(4)
  x <- sort(runif(30, -1, 1)); y <- x^2 + rnorm(30, sd = 0.1); w <- runif(30) + 0.5
  h <- 0.25
  wls <- function(t) {
    k <- exp(-(x - t)^2 / (2 * h^2)) * w
    unname(lm.wfit(cbind(1, x - t), y, k)$coefficients)
  }
  t <- c(-2, -0.5, 0.3, 1.5)
  r <- local_linear(x, y, t, h = h, weights = w)
  expect_named(r, c("x", "level", "slope"))
  for (i in 2:3) expect_equal(c(r$level[i], r$slope[i]), wls(t[i]))
  lo <- wls(min(x)); hi <- wls(max(x))
  expect_equal(r$level[1], lo[1] + lo[2] * (t[1] - min(x)))
  expect_equal(r$slope[4], hi[2])
  expect_equal(r$level[4], hi[1] + hi[2] * (t[4] - max(x)))
  # Without extrapolation a point beyond the range gets its own local line.
  r0 <- local_linear(x, y, t[4], h = h, weights = w, extrapolate = FALSE)
  expect_equal(c(r0$level, r0$slope), wls(t[4]))
})

test_that("opg names a constant response rather than the level", {
  x <- as.matrix(sindex_sim[, -1])
  expect_error(opg(x, rep(2, 200)), "`y` is constant", fixed = TRUE)
})
