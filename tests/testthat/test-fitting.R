# The fitting layer on awkward data: scale, rank deficiency, weights,
# orientation and the constant model.

fix_data <- function(n = 40, p = 3, seed = 11) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p)))
  y <- sin(drop(x %*% c(2, 1, rep(0, p - 2))) / sqrt(5)) + 0.1 * rnorm(n)
  list(x = x, y = y)
}

test_that("multiplying y or a column of x by a power of ten changes nothing but the scale", {
  d <- fix_data()
  for (m in c("plix", "smave", "sim")) {
    ref <- sindex(d$x, d$y, method = m)
    for (k in c(-100, -20, -8, 8, 20, 100)) {
      s <- 10^k
      fy <- sindex(d$x, d$y * s, method = m)
      info <- paste(m, "y *", s)
      expect_equal(fy$beta, ref$beta, tolerance = 1e-8, info = info)
      expect_equal(fitted(fy) / s, fitted(ref), tolerance = 1e-8, info = info)
      xs <- d$x
      xs[, 2] <- xs[, 2] * s
      fx <- sindex(xs, d$y, method = m)
      info <- paste(m, "x2 *", s)
      expect_equal(fx$beta, ref$beta, tolerance = 1e-8, info = info)
      # On the original scale the coefficient of x2 is divided by s.
      expect_equal(fx$coefficients[2] * s / sqrt(sum((fx$coefficients * c(1, s, 1))^2)),
                   ref$coefficients[2], tolerance = 1e-8, info = info)
    }
  }
})

test_that("rank deficiency is named, not blamed on the bandwidth", {
  d <- fix_data(n = 12, p = 3)
  wide <- cbind(d$x, matrix(rnorm(12 * 10), 12, 10))
  colnames(wide) <- paste0("v", 1:13)
  expect_error(sindex(wide, d$y, method = "sim"),
               "method \"sim\" needs fewer predictors (p = 13) than observations less one (n = 12)",
               fixed = TRUE)
  dup <- cbind(d$x, copy = -2 * d$x[, 1] + 1)
  for (m in c("plix", "smave", "sim"))
    expect_error(sindex(dup, d$y, method = m),
                 "predictor `copy` is a copy of `x1` (up to sign and scale)",
                 fixed = TRUE, info = m)
  comb <- cbind(d$x, s = d$x[, 1] + d$x[, 2])
  expect_error(sindex(comb, d$y, method = "sim"),
               "the predictors are linearly dependent: `s` is a combination of the others")
  const <- cbind(d$x, k = 1)
  expect_error(sindex(const, d$y), "predictor `k` has zero variance")
  # The sparse methods take more predictors than observations.
  f <- sindex(wide, d$y, method = "smave")
  expect_true(f$converged)
  expect_lt(sum(f$beta != 0), 12)
})

test_that("integer weights give the fit of the data with rows repeated", {
  d <- fix_data(n = 30)
  w <- rep(c(1, 3, 2), 10)
  rows <- rep(seq_len(30), w)
  for (m in c("plix", "smave", "sim")) {
    # Iterated to a tight tolerance, so that the two fits stop at the same
    # fixed point however their rounding differs.  Relaxed: the leave-one-out
    # errors that choose the adaptive weights and the level leave out one
    # copy of a repeated row and not its weight, so the penalised directions
    # differ a little; least squares on the support they select does not.
    # The repeated rows get the penalty the weighted fit chose: the errors
    # that choose it charge for the direction's fit, and a left-out copy of
    # a repeated row is still fitted through its other copies.
    fw <- sindex(d$x, d$y, method = m, weights = w, h = 0.5, init = c(1, 1, 0),
                 tol = 1e-12, maxit = 1000, relax = TRUE)
    fd <- sindex(d$x[rows, ], d$y[rows], method = m, h = 0.5, init = c(1, 1, 0),
                 tol = 1e-12, maxit = 1000, relax = TRUE,
                 penalty = if (m != "sim") fw$penalty)
    expect_equal(coef(fw), coef(fd), tolerance = 1e-9, info = m)
    expect_equal(unname(fitted(fw)), unname(fitted(fd)[match(seq_len(30), rows)]),
                 tolerance = 1e-9, info = m)
  }
  df <- data.frame(y = d$y, d$x, w = w)
  ff <- sindex(y ~ x1 + x2 + x3, data = df, weights = w, method = "sim",
               h = 0.5, init = c(1, 1, 0))
  expect_equal(coef(ff), coef(sindex(d$x, d$y, method = "sim", weights = w,
                                     h = 0.5, init = c(1, 1, 0))))
  expect_error(sindex(d$x, d$y, weights = -w), "`weights` must not be negative")
})

test_that("the sign makes the link increase along the index, whatever the scale", {
  d <- fix_data()
  for (sgn in c(1, -1)) {
    f <- sindex(d$x, sgn * d$y, method = "smave")
    expect_gt(mean(f$slope), 0)
    expect_identical(sign(coef(f)[[1]]), sgn)
    expect_identical(sign(f$beta), sign(f$coefficients))
  }
})

test_that("offsets are rejected and unstandardised scales that differ widely warn", {
  d <- fix_data()
  df <- data.frame(y = d$y, d$x, o = 1)
  expect_error(sindex(y ~ x1 + x2 + offset(o), data = df),
               "`offset()` terms are not supported", fixed = TRUE)
  expect_error(cv.sindex(y ~ x1 + x2 + offset(o), data = df),
               "`offset()` terms are not supported", fixed = TRUE)
  xs <- sweep(d$x, 2, c(1e-3, 1, 1e3), "*")
  expect_warning(sindex(xs, d$y, method = "sim", standardize = FALSE),
                 "one bandwidth on the raw index cannot serve them all")
})

test_that("a damped iteration still converges to the undamped fixed point", {
  # Started far from the fit, with a tolerance that needs many steps: the
  # reported change meets the tolerance, and one more undamped step from
  # the result moves it by less than that.
  d <- fix_data(n = 50)
  f <- sindex(d$x, d$y, method = "sim", init = c(0, 0, 1), tol = 1e-9, maxit = 500)
  expect_true(f$converged)
  expect_lt(f$change, 1e-9)
  prob <- sparseindex:::new_problem(
    f$x, (d$y - mean(d$y)) / sd(d$y), method = "sim", h = f$h,
    control = sindex_control(tol = 1e-9, maxit = 1L))
  E <- sparseindex:::engine_at(prob, unname(f$beta), 0)
  nb <- sparseindex:::unit(sparseindex:::index_half_step(prob, E, 0))
  expect_lt(max(abs(abs(nb) - abs(f$beta))), 1e-8)
})

test_that("the warning of an unconverged fit reads a fit without a rate of change", {
  # Fits that stop before six iterations (or refits that do not record the
  # rate) have no rate; the message must still be formed.
  msg <- sparseindex:::unconverged_message(list(change = 0.01, damped = FALSE),
                                           maxit = 3, tol = 1e-6)
  expect_match(msg, "still shrinking: increase `maxit`", fixed = TRUE)
  msg <- sparseindex:::unconverged_message(list(change = 0.01, damped = FALSE,
                                                rate = 0.99), maxit = 3, tol = 1e-6)
  expect_match(msg, "stopped shrinking")
})

test_that("every fit of a warm-started path is a fixed point of its own level", {
  # Along a path each fit starts from a prediction off the two before it and
  # may first jump by the contraction rate of another fit; whatever the
  # start, a level reported converged is one that one more plain iteration
  # leaves where it is (to the tolerance), penalised and relaxed fits alike.
  x <- as.matrix(sindex_sim[, -1]); y <- sindex_sim$y
  ns <- asNamespace("sparseindex")
  for (m in c("plix", "smave")) {
    path <- sindex(x, y, method = m, penalty = c(0.6, 0.45, 0.3, 0.2, 0.1, 0.05, 0.02),
                   relax = TRUE)
    pr <- path$prob
    expect_true(all(path$info$converged), info = m)
    for (k in seq_along(path$level)) {
      for (relaxed in c(FALSE, TRUE)) {
        b <- if (relaxed) path$relaxed[, k] else path$beta[, k]
        q <- pr
        if (relaxed) {
          q$method <- "smave"
          q$omega <- as.double(b != 0)
        }
        lev <- if (relaxed) 0 else path$level[k]
        nb <- ns$unit(ns$index_half_step(q, ns$engine_at(q, unname(b), lev), lev))
        nb <- nb * sign(sum(nb * b))
        expect_lt(max(abs(nb - b)), pr$tol, label = paste(m, k, relaxed))
      }
    }
  }
})
