# Robust fitting: gross errors in the response are found from the
# residuals of the least-squares fit, left out, and the model refitted.

# A sine link on 80 observations with one gross error of 40 noise standard
# deviations at the top of the true index.  Least squares turns the
# direction (|cos| 0.67 with the truth); without that observation the fit
# finds it (0.998).
gross_data <- function() {
  set.seed(2)
  n <- 80; p <- 5
  b0 <- c(2, -1, 1, 0, 0) / sqrt(6)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p)))
  u <- drop(x %*% b0)
  y <- sin(u) + rnorm(n, sd = 0.15)
  i <- which.max(u)
  clean <- y
  y[i] <- y[i] - 6
  list(x = x, y = y, clean = clean, i = i, b0 = b0)
}

abs_cos <- function(fit, b0) abs(sum(coef(fit) * b0))

test_that("one gross error turns the least-squares direction, not the robust one", {
  d <- gross_data()
  ls <- sindex(d$x, d$y, robust = FALSE)
  rob <- sindex(d$x, d$y)
  expect_lt(abs_cos(ls, d$b0), 0.9)
  expect_gt(abs_cos(rob, d$b0), 0.99)
  expect_true(rob$robustness$applied)
  expect_identical(which(rob$robustness$weights == 0), d$i)
  expect_null(ls$robustness)
  # The weights given stay the user's; the robustness weights are apart.
  expect_null(rob$weights)
  expect_true(rob$control$robust)
})

test_that("the robust fit is the least-squares fit without the gross errors", {
  d <- gross_data()
  rob <- sindex(d$x, d$y)
  out <- sindex(d$x[-d$i, ], d$y[-d$i], robust = FALSE)
  expect_equal(unname(coef(rob)), unname(coef(out)), tolerance = 1e-6)
  expect_equal(rob$h, out$h, tolerance = 1e-6)
  expect_equal(unname(fitted(rob))[-d$i], unname(fitted(out)), tolerance = 1e-6)
  # Predictions within the range of the others are those of the fit
  # without it.
  expect_equal(predict(rob, d$x[1:5, ]), predict(out, d$x[1:5, ]), tolerance = 1e-6)
  # The residual standard error is that of the other observations.
  expect_equal(summary(rob)$sigma, summary(out)$sigma, tolerance = 1e-6)
  # The user's weights are multiplied, not replaced.
  w <- rep(c(1, 2), 40)
  rw <- sindex(d$x, d$y, weights = w)
  expect_identical(rw$weights, w)
  ref <- sindex(d$x, d$y, weights = w * rw$robustness$weights, robust = FALSE)
  expect_equal(unname(coef(rw)), unname(coef(ref)), tolerance = 1e-6)
})

test_that("without gross errors the robust fit is the least-squares fit", {
  d <- gross_data()
  rob <- sindex(d$x, d$clean)
  ls <- sindex(d$x, d$clean, robust = FALSE)
  expect_false(rob$robustness$applied)
  expect_null(rob$robustness$weights)
  expect_identical(coef(rob), coef(ls))
  expect_identical(fitted(rob), fitted(ls))
  expect_false(any(grepl("Robust", capture.output(print(rob)))))
})

test_that("print and summary say which observations were left out", {
  d <- gross_data()
  rob <- sindex(d$x, d$y)
  line <- sprintf("Robust: 1 gross error given weight 0 .*: %d$", d$i)
  expect_match(capture.output(print(rob)), line, all = FALSE)
  expect_match(capture.output(print(summary(rob))), line, all = FALSE)
  expect_identical(summary(rob)$robustness, rob$robustness)
  # Rows are named by the formula method's data.
  df <- data.frame(y = d$y, d$x, row.names = paste0("r", seq_along(d$y)))
  f <- sindex(y ~ ., data = df)
  expect_match(capture.output(print(f)), paste0(": r", d$i, "$"), all = FALSE)
})

test_that("the robust option goes over the control, and is checked", {
  d <- gross_data()
  off <- sindex(d$x, d$y, control = sindex_control(robust = FALSE))
  expect_null(off$robustness)
  on <- sindex(d$x, d$y, control = sindex_control(robust = FALSE), robust = TRUE)
  expect_true(on$robustness$applied)
  for (bad in list(list(robust = NA), list(robust_c = 0), list(robust_c = -1),
                   list(robust_maxit = 0)))
    expect_error(do.call(sindex_control, bad), names(bad), class = "sparseindex_error")
})

test_that("cross-validation leaves the gross errors of the robust fit out", {
  d <- gross_data()
  # Guards a spurious warning as well: observations of weight 0 were
  # counted as predictions that are not finite.
  warned <- character(0)
  cv <- withCallingHandlers(
    cv.sindex(d$x, d$y, penalty = c(0.3, 0.1), h_mult = c(1, 2), progress = FALSE),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_false(any(grepl("not finite", warned)))
  expect_true(cv$robustness$applied)
  expect_identical(which(cv$robustness$weights == 0), d$i)
  expect_identical(cv$fit$robustness, cv$robustness)
  expect_gt(abs_cos(cv$fit, d$b0), 0.99)
  # print says which observations the folds left out (it did not).
  expect_output(print(cv), paste0("Robust: 1 gross error given weight 0.*", d$i))
  ls <- suppressWarnings(cv.sindex(d$x, d$y, penalty = c(0.3, 0.1), h_mult = c(1, 2),
                                   progress = FALSE, robust = FALSE))
  expect_null(ls$robustness)
  # Its errors are those of the other observations.
  expect_lt(max(cv$cvm), min(ls$cvm))
})

test_that("the robust scale is the weighted median", {
  ns <- asNamespace("sparseindex")
  set.seed(1)
  for (n in c(5, 6, 40)) {
    v <- rnorm(n)
    expect_equal(ns$weighted_median(v, rep(1, n)), median(v))
  }
  # Weights as frequencies: (1, 2, 3, 3) has median 2.5.
  expect_equal(ns$weighted_median(c(1, 2, 3), c(1, 1, 2)), 2.5)
  expect_equal(ns$weighted_median(c(1, 2, 3, 10), c(2, 1, 1, 0)), 1.5)
})

test_that("the rejection point grows with n so that clean Gaussian errors pass", {
  # Regression: a fixed 6 median absolute residuals (4 standard deviations)
  # is crossed by about m * 6e-5 clean Gaussian errors, so at n = 10^6 every
  # clean fit was made twice (59 observations left out).
  ns <- asNamespace("sparseindex")
  set.seed(2)
  for (m in c(200, 1e4, 1e6)) {
    r <- rnorm(m)
    rob <- ns$robustness_weights(r, rep(1, m), 6)
    # The largest of m Gaussian errors passes the point with probability 5%.
    expect_equal(2 * m * pnorm(-rob$cut / rob$scale * qnorm(0.75)), 0.05,
                 tolerance = if (m > 1000) 0.6 else Inf, info = m)
    expect_lte(sum(rob$weights == 0), 1L)
    r[7] <- 10                                  # ten standard deviations
    expect_identical(which(ns$robustness_weights(r, rep(1, m), 6)$weights == 0), 7L)
  }
  # Below about 1000 observations the point is c (1 + 1.17 / sqrt(m)).
  expect_equal(ns$rejection_multiple(6, 200), 6 * (1 + 1.17 / sqrt(200)))
})

test_that("a robust path is walked without the gross errors of the default fit", {
  d <- gross_data()
  fr <- c(0.5, 0.2, 0.05)
  pa <- sindex(d$x, d$y, penalty = fr)
  expect_identical(which(pa$robustness$weights == 0), d$i)
  out <- sindex(d$x[-d$i, ], d$y[-d$i], penalty = fr, robust = FALSE)
  expect_equal(unname(coef(pa, s = 0.2)), unname(coef(out, s = 0.2)), tolerance = 1e-6)
  # A fit taken from the path keeps its weights: predictions agree.
  expect_equal(predict(pa, d$x[1:3, ], s = 0.2), predict(out, d$x[1:3, ], s = 0.2),
               tolerance = 1e-6)
  expect_match(capture.output(print(pa)), "^Robust: 1 gross error", all = FALSE)
})

test_that("bootstrap replicates of a robust fit are robust refits", {
  d <- gross_data()
  fit <- sindex(d$x, d$y)
  set.seed(3)
  b <- sindex_boot(fit, R = 6, progress = FALSE)
  # Replicates 2, 3, 5 and 6 hold the gross error (up to 3 copies); least
  # squares turns their directions to |cos| 0.41-0.67.
  held <- vapply(1:6, function(r) sum(sparseindex:::boot_rows(b, r) == d$i), 0)
  expect_gt(sum(held > 0), 2)
  expect_gt(min(abs(b$coefficients %*% d$b0)), 0.99)
})
