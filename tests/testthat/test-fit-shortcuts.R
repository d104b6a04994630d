ns <- asNamespace("sparseindex")

test_that("the bandwidth search finds the grid's choice on unimodal errors, with fewer evaluations", {
  # Error curves along ten bandwidths, against the choice over the whole
  # grid written out here: the smallest error, the largest bandwidth among
  # equal ones.
  hs <- c(0.5, 0.75, 1, 1.5, 2, 3, 5, 8, 16, 32)
  brute <- function(e) {
    e[!is.finite(e)] <- Inf
    best <- which(e == min(e))
    best[which.max(hs[best])]
  }
  cases <- list(
    "minimum inside" = (log(hs) - log(2.2))^2,
    "falls to the end (a linear link)" = 1 / hs,
    "rises from the start" = hs,
    "minimum at the smallest" = (log(hs) - log(0.4))^2,
    "flat tail, ties go up" = pmax(1 / hs, 1 / 5),
    "unusable small bandwidths" = c(Inf, Inf, NA, 3, 2, 1.5, 1.4, 2, 3, 4))
  for (nm in names(cases)) {
    e <- cases[[nm]]
    count <- 0L
    f <- function(j) { count <<- count + 1L; e[j] }
    r <- ns$choose_bandwidth(hs, f, start = 3L, search = "descend")
    expect_identical(r$j, brute(e), info = nm)
    expect_identical(r$h, hs[brute(e)], info = nm)
    expect_lte(count, length(hs), label = nm)
    # The candidates may come in any order.
    o <- c(5L, 1L, 9L, 2L, 10L, 3L, 8L, 4L, 7L, 6L)
    r2 <- ns$choose_bandwidth(hs[o], function(j) e[o][j], start = match(3L, o),
                              search = "descend")
    expect_identical(o[r2$j], brute(e), info = nm)
    expect_identical(ns$choose_bandwidth(hs, f, search = "grid")$j, brute(e), info = nm)
  }
  count <- 0L
  ns$choose_bandwidth(hs, function(j) { count <<- count + 1L; (log(hs[j]) - log(1.2))^2 },
                      start = 3L, search = "descend")
  expect_lte(count, 4L)
})

test_that("the bandwidth search: several starts, no finite error, and the tie rule", {
  hs <- c(0.24, 0.242, 0.364, 0.485, 0.727, 0.969, 1.45, 2.42, 3.88, 7.76, 15.5)
  # state.x77's errors of the selected support (rounded): a dip at the
  # bandwidth of the path, then a fall to the largest candidate; a descent
  # from the path's bandwidth alone stops at the dip.
  e <- c(0.8075, 0.8119, 0.9483, 0.8616, 0.7608, 0.7258, 0.711, 0.7048,
         0.7026, 0.7015, 0.7012)
  expect_identical(ns$choose_bandwidth(hs, function(j) e[j], start = 1L,
                                       search = "descend")$j, 1L)
  expect_identical(ns$choose_bandwidth(hs, function(j) e[j], start = c(1L, 4L),
                                       search = "descend")$j, 11L)
  expect_identical(ns$choose_bandwidth(hs, function(j) e[j], start = 1L)$j, 11L)
  # No candidate usable: every one is tried, and the choice is the start.
  r <- ns$choose_bandwidth(hs, function(j) Inf, start = 4L, search = "descend")
  expect_identical(r$j, 4L)
  expect_true(all(r$errors == Inf))
  # Regression: the search on all rows of a sample tuned on a subsample took
  # the smaller of two equal errors, every other choice the larger.
  for (search in c("grid", "descend")) {
    r <- ns$choose_bandwidth(c(0.5, 0.75, 1, 1.5, 2), function(j) c(3, 2, 1, 1, 2)[j],
                             start = 3L, search = search)
    expect_identical(r$h, 1.5)
  }
})

test_that("one grid of bandwidth multiples in the control, checked", {
  cc <- sindex_control()
  expect_identical(ns$bandwidth_grid(1, cc$h_mult, cc$select_h_max),
                   c(0.5, 0.75, 1, 1.5, 2, 3, 5, 8))
  expect_identical(ns$bandwidth_grid(2, cc$h_mult, cc$large_h_max),
                   2 * c(0.5, 0.75, 1, 1.5, 2))
  expect_error(sindex_control(select_h_max = 0.1), "select_h_max")
  expect_error(sindex_control(h_search = "golden"), "h_search")
  # "auto": a descent only where each candidate is a refit, from 200 rows.
  small <- ns$new_problem(matrix(rnorm(100), 50), rnorm(50))
  large <- ns$new_problem(matrix(rnorm(600), 300), rnorm(300))
  expect_identical(ns$bandwidth_search(small, costly = TRUE), "grid")
  expect_identical(ns$bandwidth_search(large, costly = TRUE), "descend")
  expect_identical(ns$bandwidth_search(large), "grid")
  large$control <- sindex_control(h_search = "grid")
  expect_identical(ns$bandwidth_search(large, costly = TRUE), "grid")
  # Regression: a descent along the grid stopped at a local minimum of the
  # errors of 37 observations of swiss (0.43, against 18 for the smallest
  # error), which predicted the fifth left out with 65% more error; the
  # default evaluates the whole grid.
  x <- model.matrix(Fertility ~ ., datasets::swiss)[, -1]
  y <- datasets::swiss$Fertility
  set.seed(1)
  tr <- sample(rep_len(1:5, nrow(x))) != 4
  a <- suppressMessages(sindex(x[tr, ], y[tr], method = "sim"))
  b <- suppressMessages(sindex(x[tr, ], y[tr], method = "sim",
                               control = sindex_control(h_search = "descend")))
  expect_gt(a$h, 5)
  expect_lt(b$h, 1)
  mse <- function(f) mean((y[!tr] - predict(f, x[!tr, ]))^2)
  expect_lt(mse(a), 0.7 * mse(b))
})

test_that("starts that reach the same fit are not run in full, and the fit is unchanged", {
  set.seed(1)
  n <- 300; p <- 6
  b0 <- c(3, -2, 1.5, 0, 0, 0) / sqrt(15.25)
  x <- matrix(rnorm(n * p), n)
  u <- drop(x %*% b0)
  y <- sin(u) + u + 0.3 * rnorm(n)
  a <- sindex(x, y)
  b <- sindex(x, y, control = sindex_control(start_merge = 0))
  # The merged starts have no criterion of their own.
  expect_true(any(is.na(a$start_crit)))
  expect_false(anyNA(b$start_crit))
  expect_identical(a$coefficients != 0, b$coefficients != 0)
  expect_equal(coef(a), coef(b), tolerance = 1e-5)
})

test_that("a bootstrap replicate started at its level reaches the fit of the path walked to it", {
  # A replicate fits its penalty level from the fitted direction instead of
  # walking the default path down to it, and records no errors along the
  # path (no choice reads them); it must be the fit the walked path gives,
  # to the tolerance of the fits, with the same support.
  for (seed in 1:3) for (m in c("plix", "smave")) {
    info <- paste(m, "seed", seed)
    set.seed(seed)
    x <- matrix(rnorm(100 * 8), 100)
    y <- 2 * sin(drop(x %*% c(2, -1, 1, 0, 0, 0, 0, 0)) / sqrt(6)) + rnorm(100, sd = 0.3)
    fit <- suppressMessages(sindex(x, y, method = m))
    rows <- sample.int(100, 100, replace = TRUE)
    r <- ns$boot_refit(fit, rows)
    walked <- suppressMessages(sindex(ns$fit_original_x(fit)[rows, ], fit$y[rows],
                                      method = m, h = fit$h, penalty = fit$penalty,
                                      init = unname(coef(fit)), control = fit$control))
    expect_identical(r$coefficients != 0, walked$coefficients != 0, info = info)
    expect_equal(r$coefficients, walked$coefficients, tolerance = 1e-5, info = info)
    expect_equal(r$tau, walked$tau, info = info)
    expect_equal(r$lambda, walked$lambda, info = info)
    expect_length(r$path$fraction, 1L)
    expect_true(all(is.na(r$path$cvm)), info = info)
    expect_true(all(is.finite(walked$path$cvm)), info = info)
  }
})

test_that("least-squares iterations jump to the limit although small coefficients change sign", {
  # The jump along the last step was refused whenever a coefficient changed
  # sign, which only the kinks of the lasso call for: the unpenalised fits
  # of a dense direction (small noise coefficients of either sign) never
  # jumped.  The jump must land on the same fixed point.
  beta <- c(0.8, -0.5, 0.02, -0.01)
  d <- c(0.02, 0.01, -0.03, 0.02)
  new <- ns$unit(beta + d)
  dd <- new - beta
  last <- 2 * dd
  expect_null(ns$extrapolate(beta, new, dd, last, kinks = TRUE))
  j <- ns$extrapolate(beta, new, dd, last, kinks = FALSE)
  expect_equal(j$rate, 0.5, tolerance = 1e-12)
  set.seed(4)
  n <- 150; p <- 12
  x <- scale(matrix(rnorm(n * p), n))
  y <- drop(scale(sin(drop(x %*% c(1, -1, 0.5, double(p - 3))) / 1.5)))
  y <- y + rnorm(n, sd = 0.3)
  prob <- ns$new_problem(x, y, method = "sim", h = 0.4)
  prob$tol <- 1e-10
  start <- ns$unit(c(1, -1, 0.5, rnorm(p - 3, sd = 0.3)))
  fast <- ns$fit_level(prob, 0, start)
  plain <- local({
    b <- start
    for (i in 1:500) {
      nb <- ns$unit(ns$solve_normal(prob, ns$engine_at(prob, b, 0)))
      if (sum(nb * b) < 0) nb <- -nb
      if (max(abs(nb - b)) < 1e-12) break
      b <- nb
    }
    b
  })
  expect_true(fast$converged)
  expect_equal(fast$beta, plain, tolerance = 1e-8)
})
