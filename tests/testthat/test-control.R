# The control of a fit: one list of tuning constants that a fit keeps and
# its refits read back.

control_data <- function(n = 60, seed = 2) {
  set.seed(seed)
  x <- matrix(rnorm(n * 4), n, 4)
  list(x = x, y = sin(drop(x %*% c(2, -1, 0, 0)) / sqrt(5)) + 0.2 * rnorm(n))
}

test_that("the settings of a fit come from its control, arguments over it", {
  d <- control_data()
  by_arg <- sindex(d$x, d$y, method = "smave", relax = TRUE)
  by_control <- sindex(d$x, d$y, method = "smave",
                       control = sindex_control(relax = TRUE))
  expect_identical(coef(by_control), coef(by_arg))
  expect_true(by_control$control$relax)
  # An argument given goes over the control, as glm()'s do.
  over <- sindex(d$x, d$y, method = "smave", relax = FALSE,
                 control = sindex_control(relax = TRUE))
  expect_false(over$control$relax)
  expect_identical(coef(over), coef(sindex(d$x, d$y, method = "smave")))
  # A plain list is read as the arguments of sindex_control().
  expect_identical(coef(sindex(d$x, d$y, method = "smave",
                               control = list(relax = TRUE))), coef(by_arg))
})

test_that("the constants of the control reach the choices they name", {
  d <- control_data()
  f <- sindex(d$x, d$y, method = "plix", control = sindex_control(nlambda = 6))
  expect_length(f$path$fraction, 6L)
  expect_equal(max(f$path$fraction), 1)
  expect_equal(min(f$path$fraction), 1e-3, tolerance = 1e-12)
  expect_identical(sindex(d$x, d$y, method = "sim",
                          control = sindex_control(exact_rows = 10L))$engine, "fast")
  expect_identical(sindex(d$x, d$y, method = "sim")$engine, "exact")
})

test_that("a cross-validation keeps its control, with the defaults of sindex()", {
  d <- control_data()
  args <- list(d$x, d$y, method = "smave", penalty = c(0.5, 0.2),
               h_mult = c(1, 4), nfolds = NULL, progress = FALSE)
  relaxed <- suppressWarnings(do.call(cv.sindex, c(args, list(relax = TRUE))))
  expect_true(relaxed$control$relax)
  expect_true(relaxed$fit$control$relax)
  expect_identical(relaxed$fit$control$tune_rows, Inf)
  shrunk <- suppressWarnings(do.call(cv.sindex, args))
  expect_false(shrunk$control$relax)
  expect_false(shrunk$fit$control$relax)
  # The chosen fit is the fit of sindex() at its bandwidth and penalty with
  # the same control, by least squares at the robustness weights of the
  # cross-validation (its gross errors left out; none here).
  expect_false(shrunk$robustness$applied)
  ref <- sindex(d$x, d$y, method = "smave", h = shrunk$h.min,
                penalty = shrunk$penalty.min, relax = FALSE, robust = FALSE,
                weights = shrunk$robustness$weights)
  expect_equal(unname(coef(shrunk$fit)), unname(coef(ref)), tolerance = 1e-4)
})

test_that("a control is checked, naming the constant", {
  bad <- list(list(tol = -1, "tol"), list(nlambda = 1, "nlambda"),
              list(relax = NA, "relax"), list(tune_rows = 10, "tune_rows"),
              list(h_mult = c(1, -2), "h_mult"))
  for (b in bad) {
    expect_error(do.call(sindex_control, b[1]), b[[2]],
                 class = "sparseindex_error")
  }
  d <- control_data()
  expect_error(sindex(d$x, d$y, control = "fast"), "control",
               class = "sparseindex_error")
})
