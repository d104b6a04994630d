# The fit works on the response centred and scaled to unit spread, so that
# the units of y change nothing but the units of what is reported.  Every
# criterion used to be computed on the squares of y itself, which overflow
# beyond |y| of about 1e154 and underflow below 1e-154: at y * 1e200 a
# default fit took 5 variables instead of 2 at 8 times the bandwidth, its
# summary showed an infinite residual standard error, and cv.sindex()
# stopped with "first problem: NA".

units_data <- function() {
  set.seed(1)
  x <- matrix(rnorm(200), 40)
  list(x = x, y = sin(x[, 1] - x[, 2]) + 0.2 * rnorm(40))
}

test_that("a default fit is the same fit in any units of y", {
  d <- units_data()
  ref <- sindex(d$x, d$y)
  ref_sum <- summary(ref)
  for (s in c(1e-200, 1e-120, 1e120, 1e200)) {
    f <- sindex(d$x, d$y * s)
    expect_equal(coef(f), coef(ref), tolerance = 1e-8, info = format(s))
    expect_equal(f$h, ref$h, tolerance = 1e-10, info = format(s))
    expect_equal(f$penalty, ref$penalty, info = format(s))
    expect_equal(fitted(f) / s, fitted(ref), tolerance = 1e-8, info = format(s))
    fs <- summary(f)
    expect_equal(fs$sigma / s, ref_sum$sigma, tolerance = 1e-8, info = format(s))
    expect_equal(fs$r.squared, ref_sum$r.squared, tolerance = 1e-8, info = format(s))
    # Standard errors of the link are on the scale of y too.
    p1 <- predict(f, d$x[1:3, ], se.fit = TRUE)
    p0 <- predict(ref, d$x[1:3, ], se.fit = TRUE)
    expect_equal(p1$se.fit / s, p0$se.fit, tolerance = 1e-6, info = format(s))
  }
})

test_that("cross-validation chooses the same point in any units of y", {
  d <- units_data()
  ref <- cv.sindex(d$x, d$y, nfolds = NULL, h_mult = c(0.5, 1, 4))
  for (s in c(1e-200, 1e200)) {
    cv <- cv.sindex(d$x, d$y * s, nfolds = NULL, h_mult = c(0.5, 1, 4))
    expect_equal(cv$h.min, ref$h.min, info = format(s))
    expect_equal(cv$penalty.min, ref$penalty.min, info = format(s))
    expect_equal(cv$penalty.1se, ref$penalty.1se, info = format(s))
    expect_equal(coef(cv), coef(ref), tolerance = 1e-8, info = format(s))
  }
  # The reported errors are mean squares on the scale of y: a factor s^2.
  cv <- cv.sindex(d$x, d$y * 1e50, nfolds = NULL, h_mult = c(0.5, 1, 4))
  expect_equal(cv$cvm / 1e100, ref$cvm, tolerance = 1e-8)
})
