# Large samples: the choices made on a subsample, the direction on all rows.

large_data <- function(n = 1000, seed = 3) {
  set.seed(seed)
  x <- matrix(rnorm(n * 5), n, 5)
  b0 <- c(3, -2, 0, 0, 0) / sqrt(13)
  list(x = x, y = sin(drop(x %*% b0)) + 0.2 * rnorm(n), b0 = b0)
}

test_that("a large sample is tuned on a subsample and fitted on all rows", {
  d <- large_data()
  n <- nrow(d$x)
  full <- sindex(d$x, d$y, method = "smave", tune_rows = Inf, engine = "fast",
                 relax = TRUE)
  tuned <- sindex(d$x, d$y, method = "smave", tune_rows = 500, engine = "fast",
                  relax = TRUE)
  expect_null(full$tuning)
  expect_equal(tuned$tuning[c("rows", "nobs")], list(rows = 500L, nobs = n))
  expect_output(print(tuned), "chosen on 500 of the 1000 rows")
  # Both find the two active variables, at nearly the truth.
  expect_identical(tuned$beta != 0, full$beta != 0)
  expect_gt(abs(sum(tuned$beta * d$b0)), 0.999)
  # The direction is estimated on all rows: it is the fixed point of least
  # squares on its support there, at the fit's bandwidth.
  S <- tuned$beta != 0
  E <- sparseindex:::engine_step(drop(tuned$x %*% tuned$beta), d$y, tuned$x,
                                 rep(1, n), tuned$h, engine = "exact")
  z <- solve(E$G[S, S], E$c[S])
  z <- z / sqrt(sum(z^2)) * sign(sum(z * tuned$beta[S]))
  expect_equal(z, unname(tuned$beta[S]), tolerance = 1e-5)
  # The bandwidth: the subsample's on the rate n^(-1/5), times a multiple
  # chosen on all rows.
  ratio <- tuned$h / (tuned$tuning$h * (500 / n)^(1 / 5))
  expect_true(any(abs(ratio - c(0.5, 0.75, 1, 1.5, 2)) < 1e-12))
})

test_that("tune_rows is checked, and a given bandwidth is used as given", {
  d <- large_data(n = 700)
  f <- sindex(d$x, d$y, method = "sim", h = 0.3, tune_rows = 500)
  expect_equal(f$h, 0.3)
  expect_equal(f$tuning$rows, 500L)
  expect_true(f$converged)
  for (bad in list(10, NA, "a", c(600, 700)))
    expect_error(sindex(d$x, d$y, tune_rows = bad), "`tune_rows` must be")
})

# Guards the transfer of the penalty level from the tuning subsample to all
# rows.  The level was carried over by the ratio of the sums of the weights,
# but a plix level does not grow with them, and the bandwidth on all rows is
# smaller: on these strong signals (linear R-squared about 0.9) the fit on
# all rows was the constant model.
test_that("the level chosen on the subsample gives the subsample's support on all rows", {
  cases <- data.frame(design = c("ar", "iid"), seed = c(1L, 2L))
  for (i in seq_len(nrow(cases))) {
    set.seed(cases$seed[i])
    n <- 2000
    b0 <- c(1, 1, 1, rep(0, 7)) / sqrt(3)
    x <- matrix(rnorm(n * 10), n)
    if (cases$design[i] == "ar") x <- x %*% chol(0.5^abs(outer(1:10, 1:10, "-")))
    y <- drop(sin((if (cases$design[i] == "ar") pi / 2 else 1) * x %*% b0) +
                0.2 * rnorm(n))
    f <- expect_silent(sindex(x, y, tune_rows = 500))
    info <- cases$design[i]
    expect_false(f$zero, info = info)
    expect_identical(unname(which(coef(f) != 0)), 1:3, info = info)
    expect_gt(abs(sum(coef(f) * b0)), 0.999)
    # The fit on all rows is the fixed point of the plix iteration on the
    # subsample's support at the level it reports (tau, on the scale of y;
    # the problem's y has unit spread): one more iteration from it does not
    # move it.
    prob <- sparseindex:::new_problem(
      f$x, (f$y - mean(f$y)) / sd(f$y), method = "plix", h = f$h,
      omega = unname(f$omega * (f$beta != 0)), engine = f$engine,
      yscale = sd(f$y), control = sindex_control(tol = 1e-5, maxit = 1L))
    r <- sparseindex:::fit_level(prob, f$tau / sd(f$y), unname(f$beta))
    expect_true(r$converged, info = info)
  }
})

test_that("a constant model on data that a line explains is a warning", {
  set.seed(4)
  n <- 300
  x <- matrix(rnorm(n * 3), n)
  w <- rep(c(1, 3), length.out = n)
  strong <- list(x = x, y = x[, 1] + 0.5 * rnorm(n), w = w)
  noise <- list(x = x, y = rnorm(n), w = w)
  # The adjusted R-squared, against lm's.
  for (d in list(strong, noise))
    expect_equal(sparseindex:::linear_r2(d$x, d$y, d$w),
                 summary(lm(d$y ~ d$x, weights = d$w))$adj.r.squared)
  cond <- function(pen, d) sparseindex:::zero_fit_condition(pen, d)
  expect_warning(cond(0.5, strong), "constant model.*linear fit explains 8[0-9]%")
  # Penalty 1 is the constant model by definition; noise is what it fits.
  expect_message(cond(1, strong), "the direction is zero")
  expect_message(cond(0.5, noise), "the direction is zero")
})
