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

strip_call <- function(cv) {
  cv$call <- NULL
  cv
}

test_that("the errors are the leave-one-out errors of the fitted link", {
  d <- cv_data()
  h <- c(0.4, 0.9)
  pen <- c(0.2, 0.05)
  cv <- cv.sindex(d$x, d$y, method = "smave", h = h, penalty = pen,
                  progress = FALSE)
  expect_s3_class(cv, "cv.sindex")
  expect_identical(cv$h, h)
  expect_identical(cv$penalty, pen)
  expect_equal(dim(cv$cvm), c(2L, 2L))
  for (i in seq_along(pen)) for (j in seq_along(h)) {
    fit <- sindex(d$x, d$y, method = "smave", h = h[j], penalty = pen[i])
    e2 <- (d$y - brute_loo(fit$index, d$y, h[j]))^2
    expect_equal(cv$cvm[i, j], mean(e2), tolerance = 1e-10)
    expect_equal(cv$cvsd[i, j], sd(e2) / sqrt(length(e2)), tolerance = 1e-8)
    expect_identical(cv$nzero[i, j], sum(fit$beta != 0))
  }
  expect_true(all(cv$nfinite == 50L))
  k <- which(cv$cvm == min(cv$cvm), arr.ind = TRUE)
  expect_identical(c(cv$penalty.min, cv$h.min), c(pen[k[1]], h[k[2]]))
  ref <- sindex(d$x, d$y, method = "smave", h = cv$h.min, penalty = cv$penalty.min)
  expect_equal(coef(cv), coef(ref))
  expect_equal(coef(cv, s = "1se"), coef(cv$fit.1se))
  expect_equal(predict(cv, d$x[1:5, ]), predict(ref, d$x[1:5, ]))
  expect_identical(cv$fit$call[[1]], quote(sindex))
  expect_identical(cv$fit$call$h, cv$h.min)
})

test_that("K-fold errors are those of refits predicting the held-out fold", {
  d <- cv_data(n = 40, p = 3, seed = 8)
  foldid <- rep(1:4, length.out = 40)
  cv <- cv.sindex(d$x, d$y, method = "smave", h = c(0.6, 1.2), penalty = 0.1,
                  foldid = foldid, progress = FALSE)
  expect_identical(cv$foldid, foldid)
  for (j in 1:2) {
    e <- numeric(40)
    for (f in 1:4) {
      test <- foldid == f
      fit <- sindex(d$x[!test, ], d$y[!test], method = "smave", h = cv$h[j],
                    penalty = 0.1)
      e[test] <- d$y[test] - predict(fit, newdata = d$x[test, ])
    }
    expect_equal(cv$cvm[1, j], mean(e^2), tolerance = 1e-12)
    expect_equal(cv$cvsd[1, j], sd(e^2) / sqrt(40), tolerance = 1e-10)
  }
  expect_output(print(cv), "4-fold cross-validation of \"smave\"")
  # Random folds are drawn once, before the grid, from the session's seed.
  set.seed(3)
  a <- cv.sindex(d$x, d$y, method = "sim", h = 1, nfolds = 5, progress = FALSE)
  set.seed(3)
  b <- cv.sindex(d$x, d$y, method = "sim", h = 1, foldid = sample(rep_len(1:5, 40)),
                 progress = FALSE)
  expect_identical(a$cvm, b$cvm)
  expect_identical(as.vector(table(a$foldid)), rep(8L, 5))
})

test_that("the one-standard-error rule takes the largest penalty, then the largest h", {
  choose <- sparseindex:::choose_point
  pen <- c(0.5, 0.1, 0.01)
  h <- c(0.5, 1, 2)
  cvm <- rbind(c(3.0, 2.5, 2.9),
               c(2.2, 2.0, 2.15),
               c(2.1, 1.9, 2.3))
  expect_identical(unname(choose(cvm, 1.9, h, pen)), c(3L, 2L))
  # Within 1.9 + 0.2: 2.0 and 2.1 qualify too (the limit is inclusive), and
  # penalty 0.1 is the largest of them; there h = 2 (2.15) is outside.
  expect_identical(unname(choose(cvm, 2.1, h, pen)), c(2L, 2L))
  expect_identical(unname(choose(cvm, 2.2, h, pen)), c(2L, 3L))
  expect_identical(unname(choose(cvm, 2.5, h, pen)), c(1L, 2L))
  # Ties at the minimum go to the larger penalty and then the larger h; NA
  # (failed fits) never qualify.
  cvm[2, 1] <- cvm[3, 3] <- 1.9
  cvm[1, 3] <- NA
  expect_identical(unname(choose(cvm, 1.9, h, pen)), c(2L, 1L))
  expect_identical(unname(choose(cvm, 3, h, pen)), c(1L, 2L))

  d <- cv_data(seed = 4)
  cv <- cv.sindex(d$x, d$y, method = "plix", penalty = c(0.3, 0.1, 0.02),
                  h_mult = c(0.75, 1.5), progress = FALSE)
  limit <- min(cv$cvm) + cv$cvsd[which.min(cv$cvm)]
  i <- match(cv$penalty.1se, cv$penalty)
  j <- match(cv$h.1se, cv$h)
  expect_lte(cv$cvm[i, j], limit)
  expect_true(all(cv$cvm[cv$penalty > cv$penalty.1se, ] > limit))
  expect_true(all(cv$cvm[i, cv$h > cv$h.1se] > limit))
  expect_gte(cv$penalty.1se, cv$penalty.min)
})

test_that("default grids: multiples of the default bandwidth, and no penalty for sim", {
  d <- cv_data(n = 40, p = 3, seed = 2)
  h0 <- sindex(d$x, d$y, method = "sim")$h
  cv <- cv.sindex(d$x, d$y, method = "sim", progress = FALSE)
  expect_equal(cv$h, h0 * c(0.5, 0.75, 1, 1.5, 2))
  expect_identical(cv$penalty, 0)
  expect_identical(cv$penalty.1se, 0)
  expect_gte(cv$h.1se, cv$h.min)
  cvp <- cv.sindex(d$x, d$y, method = "smave", h_mult = 1, progress = FALSE)
  expect_equal(cvp$penalty, exp(seq(log(0.5), log(0.01), length.out = 8)))
  expect_equal(cvp$h, sindex(d$x, d$y, method = "smave", penalty = 0.01)$h)
})

test_that("a parallel cluster gives the results of the serial run", {
  d <- cv_data(n = 40, seed = 3)
  args <- list(d$x, d$y, method = "plix", penalty = c(0.3, 0.1, 0.03),
               h_mult = c(0.75, 1, 1.5), progress = FALSE)
  serial <- do.call(cv.sindex, args)
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl))
  # The workers get our library paths (.libPaths sent as the function
  # itself would only set a copy of its own).
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  par <- do.call(cv.sindex, c(args, list(cl = cl)))
  expect_identical_across_processes(strip_call(par), strip_call(serial))
  # In chunks, one point per worker, when a progress bar is shown.
  capture.output(bar <- do.call(cv.sindex, utils::modifyList(args,
                   list(cl = cl, progress = TRUE))))
  expect_identical_across_processes(strip_call(bar), strip_call(serial))
  set.seed(9)
  kf <- do.call(cv.sindex, c(args, list(nfolds = 3, cl = cl)))
  set.seed(9)
  expect_identical_across_processes(strip_call(kf), strip_call(do.call(cv.sindex, c(args, list(nfolds = 3)))))
  skip_if_not_installed("future.apply")
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  fut <- do.call(cv.sindex, c(args, list(cl = "future")))
  expect_identical(strip_call(fut), strip_call(serial))
})

test_that("failed fits and non-finite predictions are reported, not hidden", {
  d <- cv_data(n = 40, seed = 5)
  # At penalty 1 the lasso removes every coefficient: that fit fails.
  expect_warning(cv <- cv.sindex(d$x, d$y, method = "smave", h = 0.8,
                                 penalty = c(1, 0.05), progress = FALSE),
                 "1 of 2 fits failed, first at h = 0.8, penalty = 1: .*lower `penalty`")
  expect_true(is.na(cv$cvm[1, 1]))
  expect_identical(cv$penalty.min, 0.05)
  expect_identical(cv$penalty.1se, 0.05)
  expect_error(cv.sindex(d$x, d$y, method = "smave", h = 0.8, penalty = 1,
                         progress = FALSE),
               "every fit of the grid failed; at h = 0.8, penalty = 1")
  # An observation far out on the index has no neighbour within reach of a
  # small bandwidth: its leave-one-out prediction is not finite.
  x <- d$x
  x[1, ] <- c(40, 20, 0, 0)
  expect_warning(cv <- cv.sindex(x, d$y, method = "sim", h = c(0.05, 2),
                                 progress = FALSE),
                 "1 grid point\\(s\\) some leave-one-out predictions are not finite")
  expect_identical(unname(cv$nfinite[1, ]), c(39L, 40L))
  expect_output(print(cv), "leave out observations")
  # Warnings of the fits are gathered into one.
  w <- capture_warnings(cv.sindex(d$x, d$y, method = "smave", h = c(0.8, 1),
                                  penalty = 0.05, maxit = 1, progress = FALSE))
  expect_match(w[1], "2 of 2 fits warned, first at h = 0.8, penalty = 0.05: .*did not converge")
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
    list(quote(cv.sindex(y ~ ., data = data.frame(y, x), subset = 1:10)), "unknown argument: subset")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE,
                                 info = deparse(cs[[1]]))
})

test_that("the formula method, print, coef, predict and plot", {
  d <- cv_data(n = 40, p = 3, seed = 6)
  df <- data.frame(y = d$y, d$x)
  cv <- cv.sindex(y ~ ., data = df, method = "smave", h = c(0.5, 1),
                  penalty = c(0.2, 0.05), progress = FALSE)
  mat <- cv.sindex(d$x, d$y, method = "smave", h = c(0.5, 1),
                   penalty = c(0.2, 0.05), progress = FALSE)
  expect_identical(cv$cvm, mat$cvm)
  expect_equal(coef(cv), coef(mat))
  expect_equal(predict(cv, newdata = df[1:4, ], s = "1se"),
               predict(sindex(y ~ ., data = df, method = "smave",
                              h = cv$h.1se, penalty = cv$penalty.1se),
                       newdata = df[1:4, ]))
  expect_error(coef(cv, s = "best"), "`s` must be one of \"min\", \"1se\"", fixed = TRUE)
  out <- capture.output(print(cv))
  expect_true(any(grepl("over 2 bandwidths x 2 penalties", out)))
  expect_true(any(grepl("^min ", out)) && any(grepl("^1se ", out)))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(cv), cv)
  expect_identical(plot(cv, type = "image"), cv)
  one <- cv.sindex(d$x, d$y, method = "sim", h = c(0.5, 1, 2), progress = FALSE)
  expect_identical(plot(one), one)
})

test_that("the default bandwidth grid needs no fit, and follows init and standardize", {
  d <- cv_data(n = 40, p = 3, seed = 2)
  # One iteration leaves every fit unconverged: the grid's warnings are
  # gathered into one, the final fit gives its own, and the bandwidth,
  # which needs no fit, none.
  w <- capture_warnings(cv <- cv.sindex(d$x, d$y, method = "sim", h_mult = 1,
                                        maxit = 1, progress = FALSE))
  expect_length(w, 2L)
  expect_match(w[1], "1 of 1 fits warned")
  expect_match(w[2], "^sindex: the direction did not converge")
  expect_equal(cv$h, sindex(d$x, d$y, method = "sim")$h)
  b <- c(1, -1, 0.5)
  cv <- cv.sindex(d$x, d$y, method = "sim", h_mult = 1, init = b,
                  standardize = FALSE, progress = FALSE)
  expect_equal(cv$h, sindex(d$x, d$y, method = "sim", init = b,
                            standardize = FALSE)$h)
})

test_that("the calls of the final fits repeat them", {
  d <- cv_data(n = 40, p = 3, seed = 6)
  df <- data.frame(y = d$y, d$x)
  cv <- cv.sindex(y ~ ., data = df, method = "sim", h = c(0.5, 1),
                  nfolds = 4, progress = FALSE)
  expect_equal(coef(eval(cv$fit$call)), coef(cv$fit))
  x <- d$x
  y <- d$y
  cv <- cv.sindex(x, y, method = "smave", h = c(0.5, 1), penalty = 0.1,
                  foldid = rep(1:4, 10), progress = FALSE)
  expect_null(cv$fit$call$foldid)
  expect_equal(coef(eval(cv$fit.1se$call)), coef(cv$fit.1se))
})
