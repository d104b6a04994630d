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
