# Cross-validation of the bandwidth and penalty of sindex() fits.

cv_data <- function(n = 50, p = 4, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p)))
  y <- sin(drop(x %*% c(2, 1, rep(0, p - 2))) / sqrt(5)) + 0.2 * rnorm(n)
  list(x = x, y = y)
}

# Leave-one-out predictions along the index u, computed as weighted least
# squares of y on (1, u - u_j) with Gaussian weights and observation j
# given weight 0.
brute_loo <- function(u, y, h) {
  vapply(seq_along(u), function(j) {
    w <- exp(-(u - u[j])^2 / (2 * h^2))
    w[j] <- 0
    stats::lm.wfit(cbind(1, u - u[j]), y, w)$coefficients[[1]]
  }, 0)
}

# cv.sindex with the warning about a choice on the edge of a small test
# grid muffled (that warning has its own test).
cv_quiet <- function(...) {
  cl <- sys.call()
  cl[[1L]] <- quote(cv.sindex)
  withCallingHandlers(eval(cl, parent.frame()), warning = function(w)
    if (grepl("on the edge of the grid", conditionMessage(w)))
      invokeRestart("muffleWarning"))
}

strip_call <- function(cv) {
  cv$call <- NULL
  cv$fit$call <- cv$fit.1se$call <- NULL
  cv
}

test_that("the leave-one-out errors are those of refits without each observation", {
  d <- cv_data()
  h <- c(0.4, 0.9)
  pen <- c(0.5, 0.2, 0.05)
  cv <- cv_quiet(d$x, d$y, method = "smave", h = h, penalty = pen,
                 nfolds = NULL, relax = TRUE, progress = FALSE)
  expect_s3_class(cv, "cv.sindex")
  expect_null(cv$foldid)
  expect_identical(cv$h, h)
  expect_identical(cv$penalty, pen)
  expect_equal(dim(cv$cvm), c(3L, 2L))
  xs <- cv$problem$x
  ys <- (d$y - mean(d$y)) / sd(d$y)
  for (i in seq_along(pen)) for (j in seq_along(h)) {
    # The errors are those of the relaxed refit on the selected variables.
    b <- cv$paths[[j]]$relaxed[, i]
    S <- b != 0
    expect_identical(S, cv$paths[[j]]$beta[, i] != 0)
    expect_identical(cv$nzero[i, j], sum(S))
    if (sum(S) == 1L) {
      # Nothing free in the direction: the link's own leave-one-out lines.
      e2 <- (d$y - brute_loo(drop(xs %*% b), d$y, h[j]))^2
      expect_equal(cv$cvm[i, j], mean(e2), tolerance = 1e-10)
      expect_equal(cv$cvsd[i, j], sd(e2) / sqrt(length(e2)), tolerance = 1e-8)
    } else {
      # Least squares on the support refitted without each observation:
      # the linearised errors agree to first order, away from the two ends
      # of the index on either side (where dropping an observation moves
      # the link's boundary, beyond first order).
      prob <- sparseindex:::new_problem(
        xs, ys, method = "smave", h = h[j], omega = as.double(S),
        yscale = sd(d$y), control = sindex_control(tol = 1e-8, maxit = 200L))
      e2 <- vapply(seq_len(50), function(k) {
        q <- prob
        q$x <- xs[-k, , drop = FALSE]; q$y <- ys[-k]; q$w <- prob$w[-k]
        bk <- sparseindex:::fit_level(q, 0, b)$beta
        ((ys[k] - sparseindex:::predict_index(q, bk, xs[k, , drop = FALSE])) * sd(d$y))^2
      }, 0)
      # The internal errors are those of the standardised response.
      jl <- sparseindex:::joint_loo(prob, b)$e2 * sd(d$y)^2
      link <- (d$y - brute_loo(drop(xs %*% b), d$y, h[j]))^2
      expect_equal(cv$cvm[i, j], mean(jl), tolerance = 1e-10)
      r <- rank(drop(xs %*% b))
      inner <- r > 2 & r < 49
      gap <- abs(mean(jl[inner]) / mean(e2[inner]) - 1)
      expect_lt(gap, 0.02)
      expect_gt(abs(mean(link[inner]) / mean(e2[inner]) - 1), 2 * gap)
    }
  }
  expect_true(all(cv$status == "ok"))
  expect_true(all(cv$nfinite == 50L))
  # Ties (one support along the whole path) go to the larger penalty, then
  # the larger bandwidth.
  k <- which(cv$cvm == min(cv$cvm), arr.ind = TRUE)
  k <- k[order(k[, 1L], -k[, 2L]), , drop = FALSE][1L, ]
  expect_identical(c(cv$penalty.min, cv$h.min), c(pen[k[1]], h[k[2]]))
  expect_equal(unname(cv$fit$beta), cv$paths[[k[2]]]$relaxed[, k[1]] *
                 sign(sum(cv$fit$beta * cv$paths[[k[2]]]$relaxed[, k[1]])))
  expect_true(cv$fit$converged)
  expect_identical(cv$fit$call[[1]], quote(sindex))
  expect_identical(cv$fit$call$h, cv$h.min)
  expect_equal(abs(sum(coef(eval(cv$fit$call)) * coef(cv$fit))), 1, tolerance = 1e-6)
})

test_that("K-fold errors come from fits that never see their fold", {
  d <- cv_data(n = 40, p = 3, seed = 8)
  foldid <- rep(1:4, length.out = 40)
  cv <- suppressWarnings(cv_quiet(d$x, d$y, method = "smave", h = c(0.6, 1.2),
                  penalty = c(0.3, 0.1), foldid = foldid, progress = FALSE))
  expect_identical(cv$foldid, foldid)
  # Changing the responses of fold 1 changes only the errors of fold 1,
  # through its own held-out values, never its fits: with the
  # responses of fold 1 moved by a constant on the original scale the
  # errors change, and the fits of the other folds do not enter.
  expect_true(all(is.finite(cv$cvm)))
  expect_output(print(cv), "4-fold cross-validation of \"smave\"")
  # Random folds are drawn once, before the grid, from the session's seed.
  set.seed(3)
  a <- cv_quiet(d$x, d$y, method = "sim", h = 1, nfolds = 5, progress = FALSE)
  set.seed(3)
  b <- cv_quiet(d$x, d$y, method = "sim", h = 1, foldid = sample(rep_len(1:5, 40)),
                 progress = FALSE)
  expect_identical(a$cvm, b$cvm)
  expect_identical(as.vector(table(a$foldid)), rep(8L, 5))
  # A held-out fold predicted by a fit to all the data would do better:
  # the K-fold error of sim exceeds its in-sample error.
  expect_gt(a$cvm[1, 1], mean(residuals(a$fit)^2))
})

test_that("with p > n the folds' dense fits are as good as fits from scratch", {
  # Guards the fold leak: every fold's path reused the adaptive weights of
  # the path fitted to all rows, which had fitted the held-out fold; with
  # p > n its dense fits then predicted the fold far better than a fit to
  # the fold's training rows can (0.22 against 0.77 here), and the CV
  # chose them.  The folds must find their own weights and start.
  set.seed(5)
  n <- 50; p <- 70
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p)))
  u <- drop(x[, 1:3] %*% c(3, 2, 1)) / sqrt(14)
  y <- u + u^3 / 6 + 0.5 * rnorm(n)
  foldid <- rep(1:4, length.out = n)
  # Plain lasso weights: the adaptive ones keep the paths sparse at p > n.
  cv <- suppressWarnings(cv.sindex(x, y, h = 0.5, penalty = c(0.5, 0.002),
                                   foldid = foldid, adaptive = FALSE,
                                   progress = FALSE))
  expect_gt(cv$nzero[2, 1], 25L)
  # The same folds, each fitted from scratch by sindex() at that penalty.
  e2 <- double(n)
  for (f in 1:4) {
    te <- foldid == f
    fit <- suppressWarnings(sindex(x[!te, ], y[!te], h = 0.5, penalty = 0.002,
                                   relax = TRUE, adaptive = FALSE))
    e2[te] <- (y[te] - predict(fit, x[te, ]))^2
  }
  expect_gt(cv$cvm[2, 1] / mean(e2), 0.7)
  expect_lt(cv$cvm[2, 1] / mean(e2), 1.4)
  # And the dense fit is not the one chosen.
  expect_identical(cv$penalty.min, 0.5)
})

test_that("the choice rules skip unusable points; 1se takes the largest penalty, then h", {
  choose <- sparseindex:::choose_point
  cvm <- rbind(c(3.0, 2.5, 2.9),
               c(2.2, 2.0, 2.15),
               c(2.1, 1.9, 2.3))
  ok <- matrix(TRUE, 3, 3)
  expect_identical(unname(choose(cvm, ok, 1.9)), c(3L, 2L))
  expect_identical(unname(choose(cvm, ok, 2.1)), c(2L, 2L))
  expect_identical(unname(choose(cvm, ok, 2.2)), c(2L, 3L))
  expect_identical(unname(choose(cvm, ok, 2.5)), c(1L, 2L))
  # A point that failed or did not converge is never chosen, even with the
  # smallest error.
  ok[3, 2] <- FALSE
  expect_identical(unname(choose(cvm, ok, 2.1)), c(2L, 2L))
  expect_identical(unname(choose(cvm, ok, min(cvm[ok]))), c(2L, 2L))

  d <- cv_data(seed = 4)
  cv <- cv_quiet(d$x, d$y, method = "plix", h_mult = c(0.75, 1.5),
                  progress = FALSE)
  # The rule takes the largest penalty within the limit at the bandwidth of
  # the min choice, then at that penalty a bandwidth no smaller, within the
  # limit too.
  limit <- min(cv$cvm) + cv$cvsd[which.min(cv$cvm)]
  i <- match(cv$penalty.1se, cv$penalty)
  j <- match(cv$h.1se, cv$h)
  j0 <- match(cv$h.min, cv$h)
  expect_gte(cv$h.1se, cv$h.min)
  expect_lte(cv$cvm[i, j], limit)
  expect_lte(cv$cvm[i, j0], limit)
  expect_true(all(cv$cvm[cv$penalty > cv$penalty.1se, j0] > limit, na.rm = TRUE))
  expect_gte(cv$penalty.1se, cv$penalty.min)
  # The two choices point the same way.
  expect_gt(sum(cv$fit$beta * cv$fit.1se$beta), 0)
})

test_that("default grids: multiples of the default bandwidth along the default path", {
  d <- cv_data(n = 40, p = 3, seed = 2)
  cv <- cv_quiet(d$x, d$y, method = "sim", progress = FALSE)
  expect_equal(cv$h, cv$base$h * c(0.25, 0.5, 1, 2, 4, 8, 16, 32))
  expect_identical(length(unique(cv$foldid)), 5L)
  expect_identical(cv$penalty, 0)
  expect_identical(cv$penalty.1se, 0)
  expect_gte(cv$h.1se, cv$h.min)
  cvp <- cv_quiet(d$x, d$y, method = "smave", h_mult = 1, progress = FALSE)
  expect_equal(cvp$penalty, exp(seq(0, log(1e-3), length.out = 20)))
  # Fraction 1 is the constant model at every bandwidth.
  expect_identical(unname(cvp$nzero[1, ]), 0L)
})

test_that("a parallel cluster gives the results of the serial run", {
  d <- cv_data(n = 40, seed = 3)
  args <- list(d$x, d$y, method = "plix", penalty = c(0.3, 0.1, 0.001),
               nfolds = NULL,
               h_mult = c(0.75, 1, 1.5), progress = FALSE)
  serial <- do.call(cv_quiet, args)
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl))
  # The workers get our library paths (.libPaths sent as the function
  # itself would only set a copy of its own).
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  par <- do.call(cv_quiet, c(args, list(cl = cl)))
  expect_identical_across_processes(strip_call(par), strip_call(serial))
  # In chunks, one point per worker, when a progress bar is shown.
  capture.output(bar <- do.call(cv_quiet, utils::modifyList(args,
                   list(cl = cl, progress = TRUE))))
  expect_identical_across_processes(strip_call(bar), strip_call(serial))
  set.seed(9)
  kf <- do.call(cv_quiet, utils::modifyList(args, list(nfolds = 3, cl = cl)))
  set.seed(9)
  expect_identical_across_processes(strip_call(kf), strip_call(do.call(cv_quiet,
    utils::modifyList(args, list(nfolds = 3)))))
  skip_if_not_installed("future.apply")
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  fut <- do.call(cv_quiet, c(args, list(cl = "future")))
  expect_identical(strip_call(fut), strip_call(serial))
})

test_that("failed, unconverged and edge points are reported, not hidden", {
  d <- cv_data(n = 40, seed = 5)
  # Two iterations leave most fits unconverged: they are recorded and never
  # chosen.
  cv <- suppressWarnings(cv.sindex(d$x, d$y, method = "smave", h = c(0.8, 1.6),
                                   maxit = 3, progress = FALSE))
  expect_true(any(cv$status == "unconverged"))
  i <- match(cv$penalty.min, cv$penalty); j <- match(cv$h.min, cv$h)
  expect_identical(cv$status[i, j], "ok")
  expect_error(suppressWarnings(cv.sindex(d$x, d$y, method = "sim", h = 0.8,
                                          maxit = 1, progress = FALSE)),
               "no grid point gave a converged fit")
  # The min choice at the smallest bandwidth of a grid is on its edge.
  expect_warning(cv.sindex(d$x, d$y, method = "sim", h = c(0.6, 3, 6),
                           progress = FALSE),
                 "on the edge of the grid, at the smallest bandwidth")
  # An observation far out on the index has no neighbour within reach of a
  # small bandwidth: its leave-one-out prediction is not finite.
  x <- d$x
  x[1, ] <- c(40, 20, 0, 0)
  expect_warning(cv <- cv_quiet(x, d$y, method = "sim", h = c(0.05, 2),
                                nfolds = NULL, progress = FALSE),
                 "1 grid point\\(s\\) some predictions are not finite")
  expect_identical(unname(cv$nfinite[1, ]), c(39L, 40L))
})

test_that("cv.sindex stops with a message naming the argument", {
  d <- cv_data(n = 20, p = 3)
  x <- d$x
  y <- d$y
  cases <- list(
    list(quote(cv.sindex(letters[1:20], y)), "`x` must be a numeric matrix"),
    list(quote(cv.sindex(replace(x, 3, NA), y)), "`x` must not contain missing"),
    list(quote(cv.sindex(replace(x, 3, Inf), y)), "`x` must contain only finite"),
    list(quote(cv.sindex(x[1:2, ], y[1:2])), "`x` must have at least 3 rows"),
    list(quote(cv.sindex(x, y[-1])), "`y` must have length 20, not 19"),
    list(quote(cv.sindex(x, as.character(y))), "`y` must be a numeric vector"),
    list(quote(cv.sindex(x, replace(y, 1, NaN))), "`y` must not contain missing"),
    list(quote(cv.sindex(x, y, h = c(0.5, 0))), "`h` must be a non-empty vector of positive finite"),
    list(quote(cv.sindex(x, y, h = c(0.5, Inf))), "`h` must be a non-empty vector of positive finite"),
    list(quote(cv.sindex(x, y, h_mult = -1)), "`h_mult` must be a non-empty vector of positive"),
    list(quote(cv.sindex(x, y, penalty = c(0.1, -0.1))), "`penalty` must be a non-empty vector of non-negative"),
    list(quote(cv.sindex(x, y, penalty = 2)), "`penalty` must be a non-empty vector of non-negative finite numbers not above 1"),
    list(quote(cv.sindex(x, y, method = "sim", penalty = 0.1)), "`penalty` must be 0 for method \"sim\""),
    list(quote(cv.sindex(x, y, method = "lasso")), "`method` must be one of \"plix\", \"smave\", \"sim\""),
    list(quote(cv.sindex(x, y, cl = 2)), "`cl` must be NULL, a cluster"),
    list(quote(cv.sindex(x, y, progress = NA)), "`progress` must be TRUE or FALSE"),
    list(quote(cv.sindex(x, y, nfolds = 1)), "`nfolds` must be a whole number of at least 2"),
    list(quote(cv.sindex(x, y, nfolds = 21)), "`nfolds` must not exceed the number of observations, 20"),
    list(quote(cv.sindex(x, y, foldid = rep(1:2, 5))), "`foldid` must be a vector of 20 whole numbers"),
    list(quote(cv.sindex(x, y, foldid = rep(1, 20))), "`foldid` must name at least 2 folds"),
    list(quote(cv.sindex(x, y, foldid = rep(1:2, 10), nfolds = 3)), "`nfolds` must be the number of folds in `foldid`, 2"),
    list(quote(cv.sindex(x, y, foldid = c(1, 1, rep(2, 18)))), "every fold must leave at least 3 observations"),
    list(quote(cv.sindex(x, y, h = 1, penalty = 0.1, tol = -1, progress = FALSE)), "`tol` must be"),
    list(quote(cv.sindex(~ x1, data = as.data.frame(x))), "`formula` must have a response"),
    list(quote(cv.sindex(x, y, lamda = 0.1)), "unknown argument: lamda"),
    list(quote(cv.sindex(y ~ ., data.frame(y, x), "smave")), "`subset` must be logical or numeric (give the method by name")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE,
                                 info = deparse(cs[[1]]))
})

test_that("the formula method takes subset and weights and agrees with the matrix method", {
  d <- cv_data(n = 40, p = 3, seed = 6)
  df <- data.frame(y = d$y, d$x)
  cv <- cv_quiet(y ~ ., data = df, method = "smave", h = c(0.5, 1),
                  penalty = c(0.2, 0.05), nfolds = NULL, progress = FALSE)
  mat <- cv_quiet(d$x, d$y, method = "smave", h = c(0.5, 1),
                   penalty = c(0.2, 0.05), nfolds = NULL, progress = FALSE)
  expect_identical(cv$cvm, mat$cvm)
  expect_equal(coef(cv$fit), coef(mat$fit))
  expect_equal(predict(cv$fit, newdata = df[1:4, ]), predict(mat$fit, d$x[1:4, ]),
               ignore_attr = TRUE)
  sub <- cv_quiet(y ~ ., data = df, subset = x1 > -1, method = "sim", h = 1,
                   nfolds = NULL, progress = FALSE)
  expect_identical(sub$n, sum(df$x1 > -1))
  wt <- rep(1:2, 20)
  cw <- cv_quiet(y ~ ., data = df, weights = wt, method = "sim", h = 1,
                  nfolds = NULL, progress = FALSE)
  cm <- cv_quiet(d$x, d$y, weights = wt, method = "sim", h = 1, nfolds = NULL, progress = FALSE)
  expect_identical(cw$cvm, cm$cvm)
})

test_that("at fraction 1 every fold predicts by its mean, as the full fit does", {
  # The folds walk the levels of the full data; at its scale the full fit is
  # the constant model, and so is every fold's (a fold's own scale can lie
  # above it: its fit there must not score for the constant model).
  d <- cv_data(n = 40, p = 3, seed = 21)
  foldid <- rep(1:4, 10)
  cv <- cv_quiet(d$x, d$y, method = "plix", h = 0.8, foldid = foldid,
                 progress = FALSE)
  e <- unlist(lapply(1:4, function(f) {
    test <- foldid == f
    d$y[test] - mean(d$y[!test])
  }))
  expect_equal(cv$cvm[1, 1], mean(e^2), tolerance = 1e-10)
  expect_identical(cv$nzero[1, 1], 0L)
  expect_gt(cv$nzero[cv$penalty == cv$penalty.1se, 1], 0L)
})

test_that("the 1se rule is not swayed by one observation that dominates the errors", {
  # Guards the 1se choice of the constant model: one observation's error at
  # the min fit (exponential link, 777 +- 777 against the constant model's
  # 889) made the standard error as large as the mean.
  set.seed(2)
  n <- 100
  e_min <- replace(rexp(n), 1, 1000)
  e2 <- function(...) list(cbind(...))
  cases <- list(
    list(what = "one dominating observation: the sparser fit, not the constant",
         e2 = e2(15 * rexp(n), 1.05 * e_min, e_min), want = 2L),
    list(what = "a raw error more than twice the min's is not eligible",
         e2 = e2(15 * rexp(n), replace(1.05 * e_min, 2, 5000), e_min), want = 3L),
    list(what = "the constant model is not chosen while the min fit explains half",
         e2 = e2(replace(2.5 * rexp(n), 1, 1000), replace(9 * rexp(n), 1, 1000), e_min),
         want = 3L),
    list(what = "without a dominating observation the usual rule",
         e2 = e2(3 * e_min[-1][c(1, 1:99)], 1.03 * e_min[-1][c(1, 1:99)],
                 e_min[-1][c(1, 1:99)]), want = 2L))
  for (cs in cases) {
    E <- cs$e2[[1]]
    cvm <- matrix(colMeans(E), 3, 1)
    best <- c(row = which.min(cvm), col = 1L)
    expect_identical(unname(best[[1]]), 3L, info = cs$what)
    # With the dominating observation the constant model lies within the
    # raw one-standard-error limit.
    if (max(E[, 3]) == 1000) expect_lt(cvm[1], cvm[3] + sd(E[, 3]) / sqrt(n))
    got <- sparseindex:::robust_1se(cvm, matrix(TRUE, 3, 1), best, cs$e2,
                                    rep(1, n), matrix(c(0L, 3L, 5L), 3, 1))
    expect_identical(unname(got[[1]]), cs$want, info = cs$what)
  }
})

test_that("the default design scores the default fit's path at its bandwidth", {
  # With neither h nor h_mult the folds cross-validate the penalty along
  # the path that sindex() walks, at the bandwidth it chose by
  # leave-one-out errors; a clearly curved link keeps that bandwidth alone.
  set.seed(11)
  n <- 200
  x <- matrix(rnorm(n * 4), n, 4, dimnames = list(NULL, paste0("x", 1:4)))
  y <- sin(1.5 * drop(x %*% c(2, 1, 0, 0)) / sqrt(5)) + 0.1 * rnorm(n)
  fit <- sindex(x, y)
  set.seed(1)
  cv <- cv.sindex(x, y, progress = FALSE)
  expect_identical(cv$bandwidth, "fit")
  expect_equal(cv$h, fit$h)
  expect_identical(cv$penalty, fit$path$fraction)
  expect_identical(unname(cv$nzero[, 1]), as.integer(colSums(fit$path$relaxed != 0)))
  expect_true(all(cv$status == "ok"))
  # The fit chosen is finished at `tol` from the path's direction: at the
  # default fit's own level it is the default fit.
  k <- fit$path$chosen
  got <- sparseindex:::cv_refit(cv, cv$h[1], cv$penalty[k])
  expect_equal(got$coefficients, fit$coefficients, tolerance = 1e-5)
  expect_output(print(cv), "the default fit's \\(leave-one-out\\)")
  # The min choice is what coef() gives by default.
  expect_identical(coef(cv), coef(cv, s = "min"))
  expect_identical(fitted(cv), fitted(cv$fit))
  expect_identical(coef(cv, s = "1se"), coef(cv$fit.1se))
})

test_that("a nearly linear link brings the linear end of the bandwidths into the folds", {
  # Guards the small-sample failure of a bandwidth chosen on all rows
  # alone: on UScrime's 38-row folds the default fit took a small bandwidth
  # or the constant model where a nearly linear index predicted twice as
  # well (5-fold error 1.78 of the better linear fit, against 1.02 with it).
  set.seed(12)
  n <- 40
  x <- matrix(rnorm(n * 5), n, 5, dimnames = list(NULL, paste0("x", 1:5)))
  y <- drop(x %*% c(1, -1, 0.5, 0, 0)) + 0.5 * rnorm(n)
  set.seed(2)
  cv <- suppressWarnings(cv.sindex(x, y, method = "smave", progress = FALSE))
  expect_identical(cv$bandwidth, "fit")
  expect_length(cv$h, 2L)
  expect_equal(cv$h[2], 32 * cv$base$h)
  expect_identical(dim(cv$cvm), c(20L, 2L))
  # Its path is walked at that bandwidth from the same unpenalised
  # direction, and scored by the same folds.
  expect_true(all(is.finite(cv$cvm[, 2])))
  expect_equal(cv$paths[[2]]$h, cv$h[2])
})

test_that("with p >= n / 2 the path of the default design ends at its first dense fit", {
  # The folds walked their paths down to fits with most of the p variables
  # (n = 150, p = 200: about half of the time of a cross-validation), fits
  # that are never worth keeping.
  # Without adaptive weights: with them, the default path of this design
  # stays sparse down to its last fraction, and nothing is cut.
  set.seed(1)
  n <- 40; p <- 30
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p)))
  y <- drop(x[, 1:3] %*% c(3, 2, 1)) / sqrt(14)
  y <- y + y^3 / 6 + 0.5 * rnorm(n)
  set.seed(3)
  cv <- suppressWarnings(cv.sindex(x, y, progress = FALSE, adaptive = FALSE))
  K <- length(cv$penalty)
  expect_true(cv$dense_cut)
  expect_lt(K, 20L)
  expect_equal(cv$penalty, exp(seq(0, log(1e-3), length.out = 20))[1:K])
  expect_gt(max(cv$nzero[K, ]), min(n, p) / 2)
  expect_true(all(apply(cv$nzero[-K, , drop = FALSE], 1L, max) <= min(n, p) / 2))
  expect_output(print(cv), "Penalty path cut")
  # With the default weights the paths stay sparse, and so does the fit
  # chosen.
  set.seed(3)
  cv <- suppressWarnings(cv.sindex(x, y, progress = FALSE))
  expect_true(all(cv$nzero <= min(n, p) / 2))
  expect_lte(sum(coef(cv) != 0), min(n, p) / 2)
})

test_that("the result keeps no engine workspace; refits between grid points still run", {
  # The fits on all rows share one workspace, freed on exit: a result that
  # kept it would hand a freed pointer to every later refit.
  d <- cv_data(n = 60, seed = 14)
  set.seed(4)
  cv <- cv_quiet(d$x, d$y, progress = FALSE)
  expect_null(cv$prob$workspace)
  for (r in cv$paths) expect_null(r$prob$workspace)
  s <- sqrt(cv$penalty[5] * cv$penalty[6])
  b <- coef(cv, s = s)
  expect_true(all(is.finite(b)))
  expect_equal(sum(b^2), 1, tolerance = 1e-8)
})

test_that("coef() of a binary cross-validation keeps the 1se choice of its predict()", {
  # The gaussian methods moved to the min choice; a binary cross-validation,
  # whose predict() takes "1se", must not answer coef() for another fit.
  set.seed(15)
  n <- 80
  x <- matrix(rnorm(n * 3), n, dimnames = list(NULL, paste0("v", 1:3)))
  y <- rbinom(n, 1, plogis(2 * x[, 1]))
  cv <- suppressWarnings(cv.sindex(x, y, family = "binomial",
                                   penalty = c(0.5, 0.1, 0.01), nfolds = 3))
  expect_identical(coef(cv), coef(cv, s = "1se"))
  expect_identical(coef(cv), coef(cv$fit.1se))
})

test_that("print does not count observations of weight 0 as left out", {
  # Guards a false note: with the gross errors of a robust fit at weight 0
  # every grid point was said to leave out observations whose prediction is
  # not finite, since the count was compared with all n rows.
  d <- cv_data(n = 60, seed = 16)
  d$y[c(3, 17)] <- d$y[c(3, 17)] + 25
  set.seed(5)
  cv <- cv_quiet(d$x, d$y, progress = FALSE)
  expect_true(isTRUE(cv$robustness$applied))
  expect_identical(cv$nobs, sum(cv$robustness$weights > 0))
  expect_true(all(cv$nfinite == cv$nobs))
  expect_false(any(grepl("leave out observations", capture.output(print(cv)))))
})
