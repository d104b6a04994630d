# The choice of the bandwidth and the start of penalised paths.

ns <- asNamespace("sparseindex")

sim_problem <- function(fit, y) {
  ns$new_problem(fit$x, (y - mean(y)) / sd(y), method = "sim", h = fit$h,
                 yscale = sd(y), control = sindex_control(tol = 1e-8, maxit = 200L))
}

test_that("the leave-one-out error with the direction's own fit matches refits without each observation", {
  set.seed(3)
  n <- 40; p <- 4
  x <- matrix(rnorm(n * p), n)
  y <- drop(sin(x %*% c(1, 1, 0, 0) / sqrt(2))) + rnorm(n, sd = 0.2)
  fit <- sindex(x, y, method = "sim", h = 0.5)
  prob <- sim_problem(fit, y)
  joint <- ns$joint_loo_error(prob, fit$beta)
  link <- ns$loo_error(prob, fit$beta)$cvm
  # Brute force: the direction refitted without observation i on the same
  # standardised predictors and bandwidth, its link predicting y_i.
  brute <- mean(vapply(seq_len(n), function(i) {
    q <- prob
    q$x <- prob$x[-i, , drop = FALSE]
    q$y <- prob$y[-i]
    q$w <- prob$w[-i]
    b <- ns$fit_level(q, 0, fit$beta)$beta
    # (on the standardised response, as the fit's own errors are)
    (prob$y[i] - ns$predict_index(q, b, prob$x[i, , drop = FALSE]))^2
  }, 0))
  # The linearisation is first order: a few per cent, against an optimism
  # of the fixed-direction errors several times larger.
  expect_lt(abs(joint / brute - 1), 0.05)
  expect_gt(abs(link / brute - 1), 2 * abs(joint / brute - 1))
  # Rows of weight zero are rows that are not there.
  prob0 <- prob
  prob0$x <- rbind(prob$x, prob$x[1:2, ] + 0.3)
  prob0$y <- c(prob$y, 5, -5)
  prob0$w <- c(prob$w, 0, 0)
  expect_equal(ns$joint_loo_error(prob0, fit$beta), joint, tolerance = 1e-12)
})

test_that("an observation far out on the index has a finite leave-one-out error with the direction's fit", {
  # Guards a false interpolation: an observation many bandwidths beyond the
  # rest of the index has its own local line to itself (L_ii within
  # rounding of 1, e_i near 0); e_i / (1 - H_ii) was then read as an
  # interpolating fit and made the mean infinite, so that the sparse fits
  # of a path (4 variables, |cos| 0.999, on the p > n design of
  # bench/highdim.R) could never be chosen.  Its error is the link's: the
  # other observations' local line extrapolated to it.
  set.seed(3)
  n <- 40; p <- 4
  x <- matrix(rnorm(n * p), n)
  x[1, ] <- c(6, 6, 0, 0)
  y <- drop(x %*% c(1, 1, 0, 0) / sqrt(2)) + rnorm(n, sd = 0.2)
  prob <- sim_problem(list(x = matrix(scale(x), n), h = 0.15), y)
  b <- ns$unit(c(1, 1, 0.2, 0))
  j <- ns$joint_loo(prob, b)
  l <- ns$loo_error(prob, b)
  expect_true(is.finite(j$cvm))
  expect_equal(j$e2[1], l$e2[1], tolerance = 1e-6)
  # Elsewhere the direction's fit is charged for as before: no error
  # smaller than the link's.
  expect_true(all(j$e2[-1] >= l$e2[-1] * (1 - 1e-8)))
})

test_that("a plix path starts at the level where its sparse fit vanishes and keeps the true support", {
  # Adaptive weights leave small, non-zero weights on the noise variables;
  # a start on all of them used to shrink every local slope to zero and put
  # the top of the path far below the level at which the sparse fit
  # vanishes, so that the whole path lay in the nearly unpenalised range.
  for (s in c(3, 4)) {
    set.seed(s)
    n <- 80; p <- 12
    x <- matrix(rnorm(n * p), n)
    b0 <- c(3, -2, 1.5, rep(0, p - 3))
    y <- sin(drop(x %*% b0) / sqrt(sum(b0^2))) + rnorm(n, sd = 0.22)
    f <- sindex(x, y, method = "plix", penalty = c(1, 0.5, 0.25), h = 0.25)
    expect_equal(unname(f$df[1:2]), c(0, 3))
    expect_equal(unname(which(f$relaxed[, 2] != 0)), 1:3)
    # The top of the path against the zeroing level of the index step at
    # the fit at half of it (the least-squares lines there): the same
    # order, not a small fraction of it.
    zl <- ns$zero_level(f$prob, f$beta[, 2])
    expect_gt(f$level_max / zl, 0.4)
  }
})

test_that("a plix path below its scale is not zero where the fit at the scale's bracket is not", {
  # The path goes on from the non-zero fit found just below the scale; a
  # fresh start there could fall to the zero direction, which a
  # cross-validation whose folds were not zero then chose as the constant
  # model.
  for (cfg in list(c(4, 0.45), c(8, 0.3), c(9, 0.2))) {
    set.seed(cfg[1])
    n <- 60; p <- 5
    x <- matrix(rnorm(n * p), n)
    y <- drop(x %*% c(3, -2, 1.5, 0, 0) / sqrt(15.25))^2 + rnorm(n, sd = 0.47)
    f <- sindex(x, y, method = "plix", penalty = c(1, 0.7, 0.5), h = cfg[2])
    expect_equal(unname(f$df), c(0, 3, 3))
  }
})

test_that("with p > n the default penalty is not fooled by fits that interpolate", {
  # Guards the criterion that held the direction fixed: its leave-one-out
  # errors of the link fall towards 0 as the direction gains free
  # coefficients, and it chose the smallest penalty, with 38 and 39 of 80
  # variables, on these data.  Charged for the direction's own fit it keeps
  # the three that matter.
  for (s in 1:2) {
    set.seed(s)
    n <- 50; p <- 80
    x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p)))
    u <- drop(x[, 1:3] %*% c(3, 2, 1)) / sqrt(14)
    y <- u + u^3 / 6 + 0.3 * rnorm(n)
    f <- sindex(x, y)
    expect_identical(unname(which(coef(f) != 0)), 1:3, info = s)
    # No fit of the path the choice is made on interpolates: the adaptive
    # weights keep a few candidates (they came from a dense first fit).
    expect_lt(max(colSums(f$path$relaxed != 0)), n / 4)
  }
})

test_that("a chosen fit with more variables than half the observations warns", {
  set.seed(5)
  n <- 40; p <- 60
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p)))
  y <- drop(x[, 1:3] %*% c(3, 2, 1)) / sqrt(14) + 0.5 * rnorm(n)
  # One small penalty leaves the cross-validation no sparser fit to choose.
  w <- character()
  withCallingHandlers(cv.sindex(x, y, h = 0.6, penalty = 0.001, nfolds = 4,
                                adaptive = FALSE, progress = FALSE),
                      warning = function(e) {
                        w <<- c(w, conditionMessage(e))
                        invokeRestart("muffleWarning")
                      })
  expect_true(any(grepl("cv.sindex \\(min choice\\): the chosen fit keeps [0-9]+ of 60 variables, more than half of min\\(n, p\\) = 40", w)))
  # No such warning where keeping most of few candidates is ordinary.
  x2 <- x[, 1:5]
  expect_no_warning(sindex(x2, y, penalty = 0.001))
})
