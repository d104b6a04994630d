# The bootstrap of a fit (replicates, orientation, failures, intervals) and
# the standard errors of the link given the direction.

boot_data <- function(n = 60, beta = c(2, 1, 0, 0), seed = 1) {
  set.seed(seed)
  p <- length(beta)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p)))
  y <- sin(drop(x %*% beta) / sqrt(sum(beta^2))) + 0.2 * rnorm(n)
  list(x = x, y = y)
}

# The equivalent kernel at t computed independently: the weights of y in
# the intercept of the weighted least-squares line of y on (1, u - c),
# read off a fit of the identity matrix (one response per observation),
# with c = t inside the range of u.  Beyond it c is the nearer end, and the
# end line is followed to the offset sign(t - c) 2h (1 - exp(-|t - c| / 2h)),
# stopped where its level (on the response y) leaves the range of the
# responses of positive weight widened by a quarter of its width.
brute_kernel <- function(u, h, t, w = rep(1, length(u)), y = NULL) {
  n <- length(u)
  line_at <- function(c0) {
    k <- w * exp(-(u - c0)^2 / (2 * h^2))
    stats::lm.wfit(cbind(1, u - c0), diag(n), k)$coefficients
  }
  if (any(t < min(u) | t > max(u))) {
    stopifnot(!is.null(y))
    yr <- range(y[w > 0])
    lim <- yr + c(-1, 1) * diff(yr) / 4
  }
  vapply(t, function(t0) {
    c0 <- min(max(t0, min(u)), max(u))
    B <- line_at(c0)
    off <- sign(t0 - c0) * 2 * h * (1 - exp(-abs(t0 - c0) / (2 * h)))
    if (off != 0) {
      a <- sum(B[1, ] * y)
      b <- sum(B[2, ] * y)
      off <- (min(max(a + b * off, lim[1]), lim[2]) - a) / b
    }
    B[1, ] + off * B[2, ]
  }, numeric(n))
}

test_that("se.fit is sigma times the norm of the equivalent kernel", {
  d <- boot_data()
  fit <- sindex(d$x, d$y, method = "smave", penalty = 0.1)
  u <- fit$index
  n <- length(u)
  newx <- rbind(d$x[1:4, ], 3 * d$x[which.max(u), ], 3 * d$x[which.min(u), ])
  t <- drop(sweep(sweep(newx, 2, fit$center), 2, fit$scale, "/") %*% fit$beta)
  expect_true(any(t > max(u)) && any(t < min(u)))  # both end lines are used
  L <- brute_kernel(u, fit$h, t, y = fit$y)
  H <- t(brute_kernel(u, fit$h, u))      # the smoother matrix at the data
  expect_equal(drop(H %*% fit$y), unname(fit$fitted.values), tolerance = 1e-10)
  df <- n - 2 * sum(diag(H)) + sum(H^2)
  sigma <- sqrt(sum((fit$y - H %*% fit$y)^2) / df)
  p <- predict(fit, newx, se.fit = TRUE)
  expect_named(p, c("fit", "se.fit", "df", "residual.scale"))
  expect_equal(p$df, df, tolerance = 1e-10)
  expect_equal(p$residual.scale, sigma, tolerance = 1e-10)
  expect_equal(unname(p$fit), drop(fit$y %*% L), tolerance = 1e-10)
  expect_equal(unname(p$se.fit), sigma * sqrt(colSums(L^2)), tolerance = 1e-10)
  expect_identical(p$fit, predict(fit, newx))

  ci <- predict(fit, newx, interval = "confidence", level = 0.9)
  expect_identical(colnames(ci), c("fit", "lwr", "upr"))
  q <- stats::qt(0.95, df)
  expect_equal(unname(ci[, "upr"] - ci[, "fit"]), unname(q * p$se.fit), tolerance = 1e-12)
  expect_equal(unname(ci[, "fit"] - ci[, "lwr"]), unname(q * p$se.fit), tolerance = 1e-12)
  both <- predict(fit, newx, se.fit = TRUE, interval = "confidence", level = 0.9)
  expect_identical(both$fit, ci)

  # The slope: the weights of the slope of the same local lines.
  sl <- predict(fit, newx[1:3, ], type = "slope", se.fit = TRUE)
  Ls <- vapply(t[1:3], function(t0) {
    k <- exp(-(u - t0)^2 / (2 * fit$h^2))
    stats::lm.wfit(cbind(1, u - t0), diag(n), k)$coefficients[2, ]
  }, numeric(n))
  expect_equal(unname(sl$se.fit), sigma * sqrt(colSums(Ls^2)), tolerance = 1e-10)

  # The training data, and the band of the plot.
  tr <- predict(fit, se.fit = TRUE)
  expect_equal(unname(tr$se.fit), sigma * sqrt(rowSums(H^2)), tolerance = 1e-10)
  band <- sparseindex:::link_band(fit, t, level = 0.9)
  expect_equal(band$se, unname(p$se.fit), tolerance = 1e-12)
  expect_equal(band$upper, unname(ci[, "upr"]), tolerance = 1e-12)
})

test_that("observation weights enter the variance as precisions", {
  # A fit-like object with weights (one of them 0): Var y_i = sigma^2 / w_i,
  # so Var g(t) = sigma^2 sum_i l_i(t)^2 / w_i, and the residual degrees of
  # freedom are E sum_i w_i r_i^2 / sigma^2 = sum_ij w_i (I - L)_ij^2 / w_j.
  set.seed(8)
  n <- 40
  u <- sort(runif(n, -2, 2))
  w <- c(0, rep(c(0.5, 1, 2), length.out = n - 1))
  y <- sin(u) + rnorm(n, sd = 0.2 / sqrt(pmax(w, 0.5)))
  h <- 0.4
  H <- t(brute_kernel(u, h, u, w))
  obj <- list(index = u, y = y, h = h, weights = w,
              residuals = drop(y - H %*% y))
  pos <- w > 0
  A <- (diag(n) - H)[pos, pos]
  df <- sum(w[pos] * (A^2 %*% (1 / w[pos])))
  v <- sparseindex:::link_variance(obj)
  expect_equal(v$df, df, tolerance = 1e-10)
  expect_equal(v$sigma, sqrt(sum(w * obj$residuals^2) / df), tolerance = 1e-10)
  t <- c(-2.5, -1, 0.3, 2.2)
  L <- brute_kernel(u, h, t, w, y = y)
  expect_equal(sparseindex:::link_weights_sq(obj, t),
               colSums(L[pos, ]^2 / w[pos]), tolerance = 1e-10)
})

test_that("prediction uncertainty handles missing rows and bad arguments", {
  d <- boot_data()
  fit <- sindex(d$x, d$y, method = "smave", penalty = 0.1)
  newx <- d$x[1:3, ]
  newx[2, 1] <- NA
  p <- predict(fit, newx, se.fit = TRUE, interval = "confidence")
  expect_true(all(is.na(p$fit[2, ])) && is.na(p$se.fit[2]))
  expect_true(all(is.finite(p$fit[-2, ])))
  expect_error(predict(fit, newx = newx), "takes `newdata`, not `newx`")
  expect_error(predict(fit, newx, type = "index", se.fit = TRUE),
               "index has no standard error")
  expect_error(predict(fit, newx, interval = "prediction"), "`interval` must be one of")
  expect_error(predict(fit, newx, level = 1.5), "`level` must")
  expect_error(predict(fit, newx, se.fit = NA), "`se.fit` must be TRUE or FALSE")
})

test_that("the pointwise band covers a known link near its level", {
  # With the true direction given as the start and a small tolerance, the
  # fit's index is close to the true one, and the smoother's band should
  # cover the smoothed truth about as often as it claims.
  set.seed(7)
  n <- 150
  x <- matrix(rnorm(n * 2), n, 2)
  g <- function(v) v + sin(2 * v)
  hits <- replicate(20, {
    y <- g(x[, 1]) + 0.3 * rnorm(n)
    fit <- sindex(x, y, method = "sim", init = c(1, 0), h = 0.3,
                  standardize = FALSE)
    tt <- stats::quantile(fit$index, c(0.2, 0.4, 0.6, 0.8), names = FALSE)
    L <- brute_kernel(fit$index, fit$h, tt)
    b <- sparseindex:::link_band(fit, tt, level = 0.9)
    target <- drop(g(fit$index) %*% L)     # the smoother applied to g
    b$lower <= target & target <= b$upper
  })
  expect_gt(mean(hits), 0.75)
  expect_lt(mean(hits), 0.99)
})

boot_control <- sindex_control(path_errors = FALSE, penalty_start = "init")

test_that("replicates are refits on their samples, turned to the fit", {
  d <- boot_data(beta = c(1, -1, 0.5, 0))
  fit <- sindex(d$x, d$y, method = "plix", penalty = 0.1)
  set.seed(2)
  b <- sindex_boot(fit, R = 8, progress = FALSE)
  expect_s3_class(b, "sindex_boot")
  expect_identical(dim(b$coefficients), c(8L, 4L))
  expect_identical(colnames(b$coefficients), names(coef(fit)))
  expect_identical(b$selected, b$coefficients != 0)
  expect_equal(rowSums(b$coefficients^2), rep(1, 8), tolerance = 1e-12)
  expect_equal(rowSums(b$standardized^2), rep(1, 8), tolerance = 1e-12)
  expect_true(all(b$standardized %*% fit$beta >= 0))
  flipped <- 0
  for (r in 1:8) {
    rows <- sparseindex:::boot_rows(b, r)
    # A replicate fits its level from the fitted direction and records no
    # errors along its path.
    raw <- sindex(d$x[rows, ], d$y[rows], method = "plix", h = fit$h,
                  penalty = 0.1, init = coef(fit), control = boot_control)
    s <- sign(sum(coef(raw) * fit$scale * fit$beta))
    flipped <- flipped + (s < 0)
    expect_equal(b$coefficients[r, ], s * coef(raw), tolerance = 1e-10)
    expect_equal(b$standardized[r, ], s * unname(coef(raw)) * fit$scale /
                   sqrt(sum((coef(raw) * fit$scale)^2)), tolerance = 1e-10,
                 ignore_attr = TRUE)
    # The replicate's link along its own direction, on the fit's scale.
    z <- sweep(sweep(d$x, 2, fit$center), 2, fit$scale, "/")
    t <- drop(z %*% b$standardized[r, ])[1:5]
    want <- predict(raw, d$x[1:5, ])
    tr <- drop(scale(d$x[1:5, ], raw$center, raw$scale) %*% raw$beta)
    # A replicate that held gross errors is fitted without them: its link
    # is the smoother at its robustness weights.
    rw <- raw$robustness$weights
    if (is.null(rw)) rw <- rep(1, length(raw$y))
    got <- drop(raw$y %*% brute_kernel(unname(raw$index), raw$h, tr, rw, y = raw$y))
    expect_equal(unname(want), got, tolerance = 1e-10)
  }
  # Each replicate, flipped or not, points the fit's way (checked above).
  expect_true(all(b$status == "ok"))
})

test_that("the link of a replicate is its model evaluated along its direction", {
  d <- boot_data()
  fit <- sindex(d$x, d$y, method = "smave", penalty = 0.1)
  set.seed(4)
  b <- sindex_boot(fit, R = 3, progress = FALSE)
  for (r in 1:3) {
    rows <- sparseindex:::boot_rows(b, r)
    raw <- sindex(d$x[rows, ], d$y[rows], method = "smave", h = fit$h,
                  penalty = 0.1, init = coef(fit), control = boot_control)
    # Points x on the fit's scale whose index along the replicate direction
    # is a grid value t: x = center + scale * t * d.
    dir <- b$standardized[r, ]
    k <- c(1, 30, 101)
    t <- b$link$t[k]
    xt <- sweep(outer(t, dir) * rep(fit$scale, each = 3), 2, fit$center, "+")
    colnames(xt) <- colnames(d$x)
    expect_equal(b$link$replicates[r, k], unname(predict(raw, xt)), tolerance = 1e-9)
  }
})

test_that("serial and cluster bootstraps agree for a seed", {
  d <- boot_data()
  fit <- sindex(d$x, d$y, method = "smave", penalty = 0.1)
  set.seed(9)
  serial <- sindex_boot(fit, R = 6, progress = FALSE)
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  set.seed(9)
  par <- sindex_boot(fit, R = 6, progress = FALSE, cl = cl)
  serial$call <- par$call <- NULL
  expect_identical_across_processes(par, serial)
})

test_that("failed and unconverged replicates are counted and left out", {
  # A small bandwidth for 25 observations: samples with many repeated rows
  # leave local fits without spread (an error) or do not converge.  (At
  # h = 0.05 the fit on the data itself has 4 observations more than 8
  # bandwidths from their nearest neighbour, and is refused; 0.06 is the
  # smallest such bandwidth that is not.)
  set.seed(2)
  n <- 25
  x <- matrix(rnorm(n * 3), n, 3)
  y <- sin(x %*% c(1, 1, 0)) + 0.1 * rnorm(n)
  fit <- suppressWarnings(sindex(x, y, method = "smave", h = 0.06, penalty = 0.1,
                                 maxit = 3))
  set.seed(3)
  b <- suppressWarnings(sindex_boot(fit, R = 20, progress = FALSE))
  k <- table(factor(b$status, c("ok", "unconverged", "failed")))
  expect_true(all(k > 0))
  expect_true(all(is.na(b$coefficients[b$status == "failed", ])))
  expect_true(all(nzchar(b$messages[b$status != "ok"])))
  expect_match(b$messages[b$status == "unconverged"][1], "did not converge")
  # Fewer than half of the replicates converged (here), which confint says.
  ci <- withCallingHandlers(confint(b, level = 0.8), warning = function(w) {
    expect_match(conditionMessage(w), "of 20 bootstrap replicates converged")
    invokeRestart("muffleWarning")
  })
  expect_identical(attr(ci, "replicates"), k[["ok"]])
  ok <- b$status == "ok"
  expect_equal(unname(ci[, 1]), unname(apply(b$coefficients[ok, ], 2, quantile, 0.1)))
  s <- suppressWarnings(summary(b))
  expect_identical(s$counts, c(ok = k[["ok"]], unconverged = k[["unconverged"]],
                               failed = k[["failed"]]))
  out <- capture.output(suppressWarnings(print(b)))
  expect_true(any(grepl(paste0("Used: ", k[["ok"]], " of 20 \\(left out: ",
                               k[["failed"]], " failed, ", k[["unconverged"]],
                               " not converged\\)"), out)))
  expect_equal(s$table[["selected"]],
               unname(colMeans(b$selected[ok, ])[order(-colMeans(b$selected[ok, ]),
                                                       -abs(coef(fit)))]))
})

test_that("confint gives percentile, basic and normal intervals", {
  d <- boot_data()
  fit <- sindex(d$x, d$y, method = "smave", penalty = 0.1)
  set.seed(3)
  b <- sindex_boot(fit, R = 10, progress = FALSE)
  perc <- confint(b)
  expect_identical(colnames(perc), c("2.5 %", "97.5 %"))
  expect_identical(rownames(perc), names(coef(fit)))
  q <- apply(b$coefficients, 2, quantile, c(0.025, 0.975))
  expect_equal(unname(perc), unname(t(q)), ignore_attr = TRUE)
  basic <- confint(b, parm = c("x2", "x1"), type = "basic", level = 0.9)
  expect_identical(dimnames(basic), list(c("x2", "x1"), c("5 %", "95 %")))
  q <- apply(b$coefficients[, 2:1], 2, quantile, c(0.05, 0.95))
  want <- unname(cbind(2 * coef(fit)[2:1] - q[2, ], 2 * coef(fit)[2:1] - q[1, ]))
  expect_equal(unname(basic), pmin(1, pmax(-1, want)), ignore_attr = TRUE)
  std <- confint(b, parm = 1, standardized = TRUE)
  expect_equal(unname(std[1, ]), unname(quantile(b$standardized[, 1], c(0.025, 0.975))))
  nrm <- confint(b, type = "norm")
  expect_true(all(nrm[, 1] <= nrm[, 2]))
  expect_error(confint(b, parm = "x9"), "`parm` must name")
  expect_error(confint(b, level = 95), "`level` must be a number between 0 and 1")
  # confint of the fit runs the bootstrap.
  set.seed(3)
  expect_identical(confint(fit, R = 10, progress = FALSE), perc)
})

test_that("the penalty can be chosen again in every replicate", {
  d <- boot_data()
  fit <- sindex(d$x, d$y, method = "plix", penalty = 0.1)
  set.seed(5)
  b <- sindex_boot(fit, R = 3, progress = FALSE, cv = "1se",
                   penalty = c(0.4, 0.1))
  expect_true(all(b$penalty %in% c(0.4, 0.1)))
  expect_identical(b$cv, "1se")
  expect_error(sindex_boot(fit, R = 2, penalty = 0.2), "unknown argument")
  expect_error(sindex_boot(fit, R = 2, cv = TRUE, h = 1), "`h` is the fit's")
  expect_error(sindex_boot(sindex(d$x, d$y, method = "sim"), R = 2, cv = TRUE),
               "has none")
  expect_error(sindex_boot(fit, R = 0), "`R` must be")
  expect_error(sindex_boot(list(), R = 2), "`fit` must be")
})

test_that("the plots draw", {
  d <- boot_data()
  fit <- sindex(d$x, d$y, method = "smave", penalty = 0.1)
  set.seed(6)
  b <- sindex_boot(fit, R = 5, progress = FALSE)
  f <- tempfile(fileext = ".png")
  grDevices::png(f)
  on.exit({ grDevices::dev.off(); unlink(f) }, add = TRUE)
  expect_identical(plot(b), b)
  expect_identical(plot(b, which = "link"), b)
  expect_error(plot(b, which = "slope"), "`which` must be one of")
})

test_that("a replicate refits the estimator of the fit it resamples", {
  # Replicates used to refit with the defaults of sindex() (the lasso-shrunk
  # direction) whatever the fit was: bootstrapping a relaxed fit, such as
  # the fits of cv.sindex(), bootstrapped another estimator.  On the sample
  # itself a replicate is the fit again.
  set.seed(4)
  n <- 80
  x <- matrix(rnorm(n * 5), n)
  y <- sin(drop(x %*% c(2, 1, 0, 0, 0)) / sqrt(5)) + 0.2 * rnorm(n)
  cases <- list(
    shrunk = sindex(x, y, method = "smave", penalty = 0.3),
    relaxed = sindex(x, y, method = "smave", penalty = 0.3, relax = TRUE),
    plain_weights = sindex(x, y, method = "plix", penalty = 0.3, adaptive = FALSE),
    cv = suppressWarnings(cv.sindex(x, y, method = "smave", h_mult = c(1, 4),
                                    penalty = c(0.5, 0.3, 0.1), nfolds = NULL,
                                    progress = FALSE))$fit)
  for (nm in names(cases)) {
    f <- cases[[nm]]
    r <- suppressMessages(sparseindex:::boot_refit(f, seq_len(n)))
    # (The penalty fraction is of a zeroing level found again by bisection
    # from the replicate's start, which moves a shrunk direction by 1e-4.)
    expect_lt(max(abs(coef(r) - coef(f))), 1e-3, label = nm)
  }
  # The estimators differ by more than that: the comparison tells them apart.
  expect_gt(max(abs(coef(cases$relaxed) - coef(cases$shrunk))), 1e-2)
})
