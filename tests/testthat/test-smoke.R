# One small call of every user family, end to end through the compiled
# code.  The other test files check the numbers; this one exists so that
# the run under valgrind's memcheck, which takes the tests that call the
# library directly and this file, still passes through every path from R
# into the engines: a whole fit with its workspace reused across steps, the
# fast engine, the subsample path of large samples, cross-validation, the
# bootstrap, predictions with their variances and the plots.

smoke_data <- function(n = 60, p = 4, seed = 7) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("v", 1:p)))
  b <- c(2, -1, rep(0, p - 2)) / sqrt(5)
  list(x = x, y = sin(drop(x %*% b)) + 0.2 * rnorm(n), b = b)
}

# |cos| of the angle between a fitted direction and the truth.
alignment <- function(fit, b) abs(sum(fit$beta * b)) / sqrt(sum(b^2))

test_that("every method fits on both engines", {
  d <- smoke_data()
  for (method in c("plix", "smave", "sim")) for (engine in c("exact", "fast")) {
    f <- sindex(d$x, d$y, method = method, engine = engine)
    expect_equal(sqrt(sum(f$beta^2)), 1, tolerance = 1e-12)
    expect_gt(alignment(f, d$b), 0.95)
    expect_true(all(is.finite(fitted(f))))
  }
})

test_that("the formula method, paths, predictions and plots run", {
  d <- smoke_data()
  df <- data.frame(y = d$y, d$x)
  f <- sindex(y ~ ., data = df, method = "smave", penalty = 0.2)
  p <- predict(f, df[1:5, ], se.fit = TRUE)
  expect_true(all(is.finite(p$fit)) && all(p$se.fit > 0))
  expect_equal(dim(predict(f, df[1:5, ], interval = "confidence")), c(5L, 3L))
  path <- sindex(d$x, d$y, method = "plix", penalty = c(0.5, 0.1))
  expect_s3_class(path, "sindex_path")
  expect_s3_class(sindex_at(path, 0.1), "sindex")
  pdf(NULL)
  on.exit(dev.off())
  plot(f)
  plot(path)
})

test_that("cross-validation and the bootstrap run", {
  d <- smoke_data()
  cv <- suppressWarnings(cv.sindex(d$x, d$y, method = "smave",
                                   penalty = c(0.5, 0.1), h_mult = c(1, 4),
                                   nfolds = 3, progress = FALSE))
  expect_true(all(is.finite(cv$cvm)))
  set.seed(1)
  b <- sindex_boot(sindex(d$x, d$y, method = "smave", penalty = 0.2), R = 3,
                   progress = FALSE)
  expect_s3_class(b, "sindex_boot")
  expect_true(all(is.finite(confint(b))))
})

test_that("a sample above tune_rows is tuned on a subsample", {
  d <- smoke_data(n = 700)
  f <- sindex(d$x, d$y, method = "smave", tune_rows = 500, engine = "fast")
  expect_identical(f$tuning$rows, 500L)
  expect_gt(alignment(f, d$b), 0.99)
})

test_that("the building blocks run", {
  d <- smoke_data()
  expect_length(opg(d$x, d$y)$direction, ncol(d$x))
  u <- drop(d$x %*% d$b)
  ll <- local_linear(u, d$y, h = 0.4)
  expect_true(all(is.finite(ll$fitted)))
  expect_length(kernel_regression(d$x, d$y, h = 1), nrow(d$x))
  G <- crossprod(d$x)
  cvec <- drop(crossprod(d$x, d$y))
  expect_true(all(is.finite(lasso_solve(G, cvec, lambda = 1))))
  expect_gt(ncol(lasso_path(G, cvec)$beta), 1L)
  expect_true(all(is.finite(wlasso(d$x, d$y, lambda = c(1, 0.1))$beta)))
})
