# Binary responses: the local logistic smoother, the fit of
# sindex(family = "binomial") and its methods.

ll <- function(...) sparseindex:::local_logit(...)
cosine <- function(a, b) abs(sum(a * b)) / sqrt(sum(a^2) * sum(b^2))

set.seed(11)
n_s <- 300
u_s <- rnorm(n_s)
y_s <- rbinom(n_s, 1, plogis(2 * sin(1.5 * u_s)))
w_s <- runif(n_s, 0.5, 2)

test_that("the local logistic line at a point is glm() with kernel weights", {
  # Without the ridge the local fit is the weighted logistic regression on
  # u - t with weights w K; glm() solves it independently (IRLS to 1e-12).
  cases <- list(list(t = -1.5, h = 0.4, w = w_s), list(t = 0, h = 0.4, w = w_s),
                list(t = 0.7, h = 1, w = rep(1, n_s)),
                list(t = 2.5, h = 0.25, w = w_s),       # sparse edge of the data
                list(t = 3.2, h = 0.6, w = w_s))        # beyond the data
  for (cs in cases) {
    r <- ll(u_s, y_s, cs$w, cs$h, cs$t, lambda = 0, tol = 1e-12)
    k <- cs$w * exp(-(u_s - cs$t)^2 / (2 * cs$h^2))
    k <- k / max(k)   # glm's convergence test is on the scale of the weights
    g <- suppressWarnings(glm(y_s ~ I(u_s - cs$t), family = binomial, weights = k,
                              control = glm.control(epsilon = 1e-13, maxit = 100)))
    expect_equal(r$eta, unname(coef(g)[1]), tolerance = 1e-7, info = paste("t =", cs$t))
    expect_equal(r$slope, unname(coef(g)[2]), tolerance = 1e-7, info = paste("t =", cs$t))
    expect_identical(r$status, 0L)
  }
})

test_that("a point's fit does not depend on the other points or the threads", {
  # The points are fitted in order of t, each started from its neighbour's
  # line: the start may move a fit only within the Newton tolerance, and
  # the blocks of points are the same for any number of threads.
  t <- c(seq(-3, 3, length.out = 97), u_s[1:40], 5)
  one <- vapply(t, function(tt) ll(u_s, y_s, w_s, 0.4, tt)$eta, 0)
  all <- ll(u_s, y_s, w_s, 0.4, t)
  expect_equal(all$eta, one, tolerance = 1e-8)
  perm <- sample(length(t))
  expect_equal(ll(u_s, y_s, w_s, 0.4, t[perm])$eta, all$eta[perm], tolerance = 1e-12)
  u2 <- rnorm(1200)   # (threads are used from 1000 points)
  y2 <- rbinom(1200, 1, plogis(2 * u2))
  for (th in 1:3) {
    old <- options(sparseindex.threads = th)
    r <- ll(u2, y2, rep(1, 1200), 0.3, loo = TRUE)
    options(old)
    if (th == 1L) r1 <- r else expect_identical(r, r1)
  }
})

test_that("an observation of weight 0 counts as one left out, at any point", {
  # The kernel of a point is scaled by its nearest observation that counts;
  # an observation of weight 0 that lies nearer (at the last point, 10^4
  # bandwidths out, by enough that its scaled kernel would overflow) must
  # add exactly nothing.
  w0 <- w_s
  zero <- c(5L, 17L, which.max(u_s))
  w0[zero] <- 0
  t <- c(-1, 0.5, max(u_s), max(u_s) + 3000)
  for (engine in c("exact", "fast")) {
    a <- ll(u_s, y_s, w0, 0.3, t, engine = engine)
    b <- ll(u_s[-zero], y_s[-zero], w_s[-zero], 0.3, t, engine = engine)
    expect_equal(a$eta, b$eta, tolerance = 1e-8, info = engine)
    expect_true(all(is.finite(a$eta)), info = engine)
  }
  a <- ll(u_s, y_s, w0, 0.3, loo = TRUE)
  b <- ll(u_s[-zero], y_s[-zero], w_s[-zero], 0.3, loo = TRUE)
  expect_equal(a$eta[-zero], b$eta, tolerance = 1e-8)
})

test_that("the influence on the own fitted probability is its derivative in y_j", {
  r <- ll(u_s, y_s, w_s, 0.4, lambda = 0, tol = 1e-13)
  for (j in c(3L, 100L, which.max(u_s))) {
    eps <- 1e-6
    yp <- y_s; yp[j] <- yp[j] + eps
    ym <- y_s; ym[j] <- ym[j] - eps
    d <- (ll(u_s, yp, w_s, 0.4, lambda = 0, tol = 1e-13)$prob[j] -
          ll(u_s, ym, w_s, 0.4, lambda = 0, tol = 1e-13)$prob[j]) / (2 * eps)
    expect_equal(r$hat[j], d, tolerance = 1e-5)
  }
})

test_that("with a very wide kernel the fit is the logistic regression on the index", {
  # h -> Inf: every local line is the global one, whose hat matrix has
  # trace 2 (intercept and slope).
  r <- ll(u_s, y_s, w_s, 1e4, lambda = 0, tol = 1e-12)
  # (non-integer weights: glm warns about the counts they imply)
  g <- suppressWarnings(glm(y_s ~ u_s, family = binomial, weights = w_s))
  expect_equal(r$prob, unname(fitted(g)), tolerance = 1e-6)
  expect_equal(sum(r$hat), 2, tolerance = 1e-4)
})

test_that("separated and one-class neighbourhoods give finite, flagged fits", {
  # Regression: without the slope ridge and the logit bound the Newton
  # iterations run to infinite slopes (complete separation at 0) and
  # logits (all of one class nearby).
  ys <- as.double(u_s > 0)
  r <- ll(u_s, ys, rep(1, n_s), 0.3)
  expect_true(all(is.finite(r$eta)) && all(is.finite(r$slope)))
  expect_true(all(abs(r$eta) <= sparseindex:::binomial_logit_max + 1e-12))
  expect_true(any(r$status == 1L))
  expect_true(all(r$status %in% 0:1))
  # Away from the boundary the probabilities are those of the side's class.
  expect_true(all(r$prob[u_s < -0.5] < 1e-3) && all(r$prob[u_s > 0.5] > 1 - 1e-3))
})

# A sparse logistic design with a known direction.
set.seed(5)
n_b <- 400; p_b <- 6
beta_b <- c(2, -1, 1, 0, 0, 0) / sqrt(6)
x_b <- matrix(rnorm(n_b * p_b), n_b, dimnames = list(NULL, paste0("v", 1:p_b)))
y_b <- rbinom(n_b, 1, plogis(2.5 * drop(x_b %*% beta_b)))
fit_b <- sindex(x_b, y_b, family = "binomial")

test_that("a logistic index is recovered with its support", {
  expect_s3_class(fit_b, c("sindex_binomial", "sindex"))
  expect_gt(cosine(fit_b$beta, beta_b), 0.97)
  expect_identical(unname(which(fit_b$beta != 0)), 1:3)
  expect_true(fit_b$converged)
  expect_true(all(fit_b$fitted.values > 0 & fit_b$fitted.values < 1))
  # Oriented so that the probability rises along the index.
  expect_gt(sum(fit_b$slope), 0)
})

test_that("a non-monotone link that a linear logistic model misses is found", {
  set.seed(8)
  n <- 500
  x <- matrix(rnorm(n * 4), n)
  b <- c(1, 1, 0, 0) / sqrt(2)
  y <- rbinom(n, 1, plogis(2.5 - 3 * drop(x %*% b)^2))
  fit <- suppressWarnings(sindex(x, y, family = "binomial", method = "sim"))
  expect_gt(cosine(fit$beta, b), 0.95)
  lin <- glm(y ~ x, family = binomial)
  expect_lt(deviance(fit), deviance(lin) - 50)
})

test_that("0/1, logical and factor responses give one fit; the second level is the event", {
  f <- factor(ifelse(y_b == 1, "yes", "no"))
  fl <- sindex(x_b, y_b == 1, family = "binomial")
  ff <- sindex(x_b, f, family = "binomial")
  expect_equal(coef(fl), coef(fit_b))
  expect_equal(coef(ff), coef(fit_b))
  expect_identical(ff$levels, c("no", "yes"))
  expect_identical(levels(predict(ff, type = "class")), c("no", "yes"))
  # The other level as the event: the probabilities of the complement.
  fr <- sindex(x_b, relevel(f, "yes"), family = "binomial", init = fit_b$coefficients,
               h = fit_b$h, penalty = fit_b$penalty)
  fo <- sindex(x_b, f, family = "binomial", init = fit_b$coefficients,
               h = fit_b$h, penalty = fit_b$penalty)
  expect_equal(unname(fitted(fr)), unname(1 - fitted(fo)), tolerance = 1e-5)
})

test_that("responses that are not binary stop, naming what was given", {
  x <- x_b[1:30, ]
  cases <- list(
    list(rep(0:2, 10), "values 0, 1, 2"),
    list(factor(rep(c("a", "b", "c"), 10)), "a factor with 3 levels"),
    list(rep(c("a", "b"), 15), "class \"character\""),
    list(rep(1, 30), "two classes; `y` is all 1"),
    list(rep(TRUE, 30), "only TRUE values"),
    list(c(NA, rep(0:1, length.out = 29)), "must not contain missing"),
    list(rep(0:1, 14), "`y` must have length 30, not 28"))
  for (cs in cases)
    expect_error(sindex(x, cs[[1]], family = "binomial"), cs[[2]], fixed = TRUE,
                 class = "sparseindex_error")
  expect_error(sindex(x, rep(0:1, 15), family = "poisson"), "`family` must be one of")
})

test_that("the formula method takes factor and logical responses only for binomial", {
  d <- data.frame(y = factor(ifelse(y_b == 1, "yes", "no")), x_b)
  ff <- sindex(y ~ ., data = d, family = "binomial")
  expect_equal(unname(coef(ff)), unname(coef(fit_b)))
  expect_error(sindex(y ~ ., data = d), "family = \"binomial\"", fixed = TRUE,
               class = "sparseindex_error")
  nd <- d[1:5, ]
  expect_equal(predict(ff, nd, type = "response"), fitted(ff)[1:5], tolerance = 1e-10,
               ignore_attr = TRUE)
})

test_that("few events and separated classes warn and give a finite fit", {
  set.seed(3)
  x <- matrix(rnorm(200 * 3), 200)
  y <- as.double(x[, 1] > 2.1)   # about 4 events, separated by x1
  expect_gt(sum(y), 0)
  expect_warning(
    expect_warning(fit <- sindex(x, y, family = "binomial"), "only [0-9]+ events"),
    "separated")
  expect_true(all(is.finite(fit$fitted.values)))
  expect_true(all(is.finite(fit$beta)))
  expect_true(is.finite(deviance(fit)))
})

test_that("residuals, logLik and AIC agree with their definitions", {
  y <- fit_b$y; p <- fitted(fit_b)
  expect_equal(sum(residuals(fit_b)^2), deviance(fit_b))
  expect_equal(deviance(fit_b), -2 * sum(y * log(p) + (1 - y) * log(1 - p)))
  expect_equal(residuals(fit_b, "pearson"), (y - p) / sqrt(p * (1 - p)))
  expect_equal(residuals(fit_b, "response"), y - p)
  ll0 <- logLik(fit_b)
  expect_equal(attr(ll0, "df"), fit_b$edf + sum(fit_b$beta != 0) - 1)
  expect_equal(AIC(fit_b), deviance(fit_b) + 2 * attr(ll0, "df"))
  expect_equal(BIC(fit_b), deviance(fit_b) + log(n_b) * attr(ll0, "df"))
  # The smoother's degrees of freedom lie between the linear logistic
  # model's 2 and the number of observations.
  expect_gt(fit_b$edf, 2 - 1e-6)
  expect_lt(fit_b$edf, n_b / 4)
})

test_that("predictions: link is the index, class follows the probability", {
  expect_equal(predict(fit_b, x_b, type = "link"), fit_b$index, ignore_attr = TRUE)
  pr <- predict(fit_b, x_b, type = "response")
  expect_equal(pr, fitted(fit_b), tolerance = 1e-10, ignore_attr = TRUE)
  cl <- predict(fit_b, x_b, type = "class")
  expect_identical(as.character(cl), ifelse(pr > 0.5, "1", "0"))
  # Beyond the training index the end lines continue on the logit scale:
  # monotone, inside (0, 1).
  far <- rbind(10 * fit_b$coefficients, 5 * fit_b$coefficients, -5 * fit_b$coefficients,
               -10 * fit_b$coefficients)
  pf <- predict(fit_b, far, type = "response")
  expect_true(all(pf > 0 & pf < 1))
  expect_true(pf[1] >= pf[2] && pf[3] >= pf[4])
  expect_error(predict(fit_b, x_b, type = "probability"), "`type` must be one of")
})

test_that("print shows the deviance explained and plot draws", {
  out <- capture.output(print(fit_b))
  expect_true(any(grepl("deviance explained", out)))
  out <- capture.output(print(summary(fit_b)))
  expect_true(any(grepl("Deviance residuals", out)) && !any(grepl("R-squared", out)))
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(fit_b))
  expect_silent(plot(fit_b, jitter = TRUE, main = "P"))
  expect_silent(plot(fit_b, band = FALSE, level = 0.9))
  expect_error(plot(fit_b, level = 1.5), "`level`")
  expect_error(plot(fit_b, which = 2), "unknown argument")
})

test_that("many predictors for the rows: the selection is not made at an undersmoothed link", {
  # Regression: with p > n / 20 the bandwidth of the unpenalised fit was
  # chosen down to 0.5 times the rule, where its direction fits the noise;
  # the path selected at it fell to the constant model here (and kept 20 to
  # 45 noise variables on larger designs).
  set.seed(3)
  n <- 200; p <- 30
  x <- matrix(rnorm(n * p), n)
  b <- c(3, -2, 1.5, rep(0, p - 3)) / sqrt(15.25)
  y <- rbinom(n, 1, plogis(2 * drop(x %*% b)))
  fit <- suppressWarnings(sindex(x, y, family = "binomial"))
  expect_false(fit$zero)
  expect_gt(cosine(fit$coefficients, b), 0.85)
  expect_lte(sum(fit$beta[-(1:3)] != 0), 3)
})

test_that("the linear-cost link (local scoring) stays close to the local likelihood", {
  # engine = "fast" carries the link by local scoring with the fast
  # transform (local_scoring()); its fixed point differs from the local
  # likelihood by the square of the local line's distance from the fitted
  # logits, which grows with the bandwidth on a curved link.  Bounds from
  # measurement, with margin, at 1, 2 and 4 times the rule (0.25) on a
  # smooth non-monotone link (measured: mean |difference| of the
  # probabilities 0.0018, 0.010, 0.016; largest for |u| < 2 0.006, 0.018,
  # 0.023; leave-one-out deviance 0.01%, 0.4%, 0.9% apart).
  set.seed(2)
  n <- 1500
  u <- rnorm(n)
  y <- rbinom(n, 1, plogis(2 * sin(1.5 * u)))
  w <- runif(n, 0.5, 2)
  dev <- function(r) sparseindex:::binomial_deviance(y, r$prob, w)
  bounds <- data.frame(h = c(0.25, 0.5, 1), mean = c(3e-3, 0.015, 0.025),
                       max = c(0.01, 0.03, 0.04), loo = c(1e-3, 6e-3, 0.015))
  for (k in seq_len(nrow(bounds))) {
    h <- bounds$h[k]
    info <- paste("h =", h)
    ex <- ll(u, y, w, h)
    fa <- ll(u, y, w, h, engine = "fast")
    d <- abs(fa$prob - ex$prob)
    expect_lt(mean(d), bounds$mean[k], label = info)
    expect_lt(max(d[abs(u) < 2]), bounds$max[k], label = info)
    expect_true(all(fa$status %in% 0:1), info = info)
    # The smoother's degrees of freedom, within 15% of the exact fit's.
    expect_equal(sum(fa$hat), sum(ex$hat), tolerance = 0.15, info = info)
    expect_equal(dev(ll(u, y, w, h, loo = TRUE, engine = "fast")),
                 dev(ll(u, y, w, h, loo = TRUE)), tolerance = bounds$loo[k], info = info)
    # New points, one beyond the transform's cut-off (the exact fit there).
    tt <- c(seq(-2, 2, length.out = 41), 30)
    expect_lt(max(abs(ll(u, y, w, h, t = tt, engine = "fast")$prob -
                      ll(u, y, w, h, t = tt)$prob)), bounds$max[k] + 0.01, label = info)
  }
  # Separated classes: finite, bounded, flagged, as the exact form.
  ys <- as.double(u > 0)
  fs <- ll(u, ys, w, 0.3, engine = "fast")
  expect_true(all(is.finite(fs$eta)) && any(fs$status == 1L))
  expect_true(all(abs(fs$eta) <= sparseindex:::binomial_logit_max + 1e-12))
})

test_that("both engines fit a binary model, and the bootstrap keeps the engine", {
  fe <- suppressWarnings(sindex(x_b, y_b, family = "binomial", engine = "exact"))
  ff <- suppressWarnings(sindex(x_b, y_b, family = "binomial", engine = "fast"))
  expect_identical(c(ff$engine, ff$link_engine), c("fast", "fast"))
  expect_identical(c(fe$engine, fe$link_engine), c("exact", "exact"))
  expect_gt(cosine(ff$beta, fe$beta), 0.995)
  expect_identical(ff$beta != 0, fe$beta != 0)
  expect_lt(max(abs(fitted(ff) - fitted(fe))), 0.05)
  expect_lt(max(abs(predict(ff, x_b[1:20, ], type = "response") -
                    predict(fe, x_b[1:20, ], type = "response"))), 0.05)
  # "auto" keeps the exact link up to binomial_exact_rows observations,
  # with the fast index steps from exact_rows; a replicate refits the same.
  mixed <- list(family = "binomial", engine = "fast", link_engine = "exact")
  expect_identical(sparseindex:::boot_engine(mixed), "auto")
  expect_identical(sparseindex:::boot_engine(ff), "fast")
  expect_identical(sparseindex:::binomial_link_engine("auto", 5000), "exact")
  expect_identical(sparseindex:::binomial_link_engine("auto", 5001), "fast")
})

test_that("the band of the fitted probability covers the truth at its level", {
  # A simulation with a known link, the index held fixed: the pointwise 95%
  # band (the score interval from the sandwich standard error) holds the
  # true probability in about 95% of samples at each point, in the bulk of
  # the data and towards its ends; the smoothing bias at h = 0.3 is small
  # for this link.  (Measured with 300 samples: 0.92 to 0.97.)
  set.seed(4)
  n <- 400
  u <- sort(rnorm(n))
  link <- function(u) plogis(2 * sin(1.2 * u))
  tt <- c(-2, -1.5, -1, 0, 0.8, 1.5, 2)
  hit <- replicate(150, {
    y <- rbinom(n, 1, link(u))
    r <- ll(u, y, rep(1, n), 0.3)
    fit <- list(index = u, y = y, prior.weights = rep(1, n), h = 0.3,
                fitted.values = r$prob, zero = FALSE)
    b <- sparseindex:::binomial_band(fit, tt)
    b$lower <= link(tt) & link(tt) <= b$upper
  })
  expect_true(all(rowMeans(hit) > 0.86))
  expect_gt(mean(hit), 0.91)
  expect_lt(mean(hit), 0.98)
})

test_that("se.fit of the probability is the band's, on the probability scale", {
  pr <- predict(fit_b, x_b[1:5, ], type = "response", se.fit = TRUE)
  expect_named(pr, c("fit", "se.fit"))
  expect_equal(pr$fit, predict(fit_b, x_b[1:5, ], type = "response"))
  # The delta method from the sandwich standard error of the logit.
  se_logit <- sparseindex:::binomial_se_logit(fit_b, predict(fit_b, x_b[1:5, ]))
  expect_equal(unname(pr$se.fit), unname(pr$fit * (1 - pr$fit) * se_logit))
  expect_true(all(pr$se.fit > 0 & pr$se.fit < 0.2))
  expect_error(predict(fit_b, x_b[1:5, ], se.fit = TRUE), "type = \"response\"")
  # The constant model: the binomial standard error of the share.
  f0 <- suppressMessages(sindex(x_b, y_b, family = "binomial", penalty = 1))
  p0 <- mean(y_b)
  expect_equal(unname(predict(f0, x_b[1:2, ], type = "response", se.fit = TRUE)$se.fit),
               rep(sqrt(p0 * (1 - p0) / n_b), 2))
})

test_that("a binary fit keeps its control, and its refits use it", {
  # Regression: binary fits built their problem by hand and kept no control,
  # so the bootstrap refitted them with the default constants.
  expect_s3_class(fit_b$control, "sindex_control")
  ctl <- sindex_control(maxit = 7L, adaptive = FALSE)
  f <- suppressWarnings(sindex(x_b, y_b, family = "binomial", control = ctl))
  expect_identical(f$control, ctl)
  expect_identical(f$maxit, 7L)
  expect_false(f$adaptive)
  rf <- suppressWarnings(sparseindex:::boot_refit(f, seq_len(n_b)))
  # Replicates skip the path's unread errors and start from the fitted
  # direction (?sindex_boot); every other constant is the fit's.
  keep <- setdiff(names(ctl), c("path_errors", "penalty_start"))
  expect_identical(unclass(rf$control)[keep], unclass(ctl)[keep])
})

test_that("the bootstrap refits a binary fit as binary, on the probability scale", {
  # Guards the refit of sindex_boot(), which dropped `family` and refitted a
  # 0/1 response as a gaussian one, with its link off the probability scale.
  rf <- sparseindex:::boot_refit(fit_b, seq_len(n_b))
  expect_s3_class(rf, "sindex_binomial")
  # A replicate on the sample itself, from the fitted direction at the
  # fit's bandwidth and penalty, is the fit again (up to its tolerance).
  expect_equal(coef(rf), coef(fit_b), tolerance = 1e-4)
  expect_equal(fitted(rf), fitted(fit_b), tolerance = 1e-4)
  set.seed(3)
  b <- sindex_boot(fit_b, R = 8, progress = FALSE)
  expect_true(all(b$status == "ok"))
  ci <- confint(b, level = 0.95)
  expect_true(all(ci[, 1] <= coef(fit_b) + 1e-8 & coef(fit_b) <= ci[, 2] + 1e-8))
  # The link of the fit and of every replicate are probabilities, and the
  # fit's is its fitted probability curve.
  expect_true(all(b$link$fit > 0 & b$link$fit < 1))
  expect_true(all(b$link$replicates > 0 & b$link$replicates < 1))
  expect_equal(b$link$fit[c(1, 101)], unname(fitted(fit_b)[c(which.min(fit_b$index),
                                                             which.max(fit_b$index))]),
               tolerance = 1e-6)
})

test_that("binary cross-validation: stratified folds, and errors as a direct computation", {
  set.seed(5)
  n <- 150
  x <- matrix(rnorm(n * 4), n, dimnames = list(NULL, paste0("v", 1:4)))
  y <- rbinom(n, 1, plogis(2 * (x[, 1] - x[, 2]) / sqrt(2)))
  pen <- c(0.5, 0.05)
  # (At half the bandwidth a few fitted probabilities reach the bound, with
  # a warning.)
  cv <- suppressWarnings(cv.sindex(x, y, family = "binomial", penalty = pen,
                                   nfolds = 4, h_mult = c(0.5, 2)))
  expect_s3_class(cv, "cv.sindex")
  # The bandwidths are the multiples of the full fit's.
  h_full <- suppressWarnings(sindex(x, y, family = "binomial"))$h
  expect_equal(cv$h, h_full * c(0.5, 2))
  # Every fold holds its share of each class to within one.
  tab <- table(cv$foldid, y)
  expect_true(all(apply(tab, 2L, function(k) diff(range(k))) <= 1))
  # The deviance per held-out row, fold by fold, from fits written out here;
  # and the AUC of each fold as the Mann-Whitney statistic by ranks.
  dev <- auc <- array(NA, c(4, 2, 2))
  for (k in 1:4) for (i in 1:2) for (j in 1:2) {
    te <- cv$foldid == k
    f <- suppressWarnings(sindex(x[!te, ], y[!te], family = "binomial",
                                 h = cv$h[j], penalty = pen[i]))
    p <- predict(f, x[te, ], type = "response")
    dev[k, i, j] <- -2 * mean(ifelse(y[te] == 1, log(p), log(1 - p)))
    r <- rank(p); e <- y[te] == 1
    auc[k, i, j] <- (sum(r[e]) - sum(e) * (sum(e) + 1) / 2) / (sum(e) * sum(!e))
  }
  nk <- tabulate(cv$foldid)
  expect_equal(unname(cv$cvm), apply(nk * dev, 2:3, sum) / n, tolerance = 1e-10)
  expect_equal(unname(cv$cvraw), dev, tolerance = 1e-10)
  # min: the best point; 1se: the largest penalty within one standard error
  # of it, and there the largest bandwidth.
  b <- which(cv$cvm == min(cv$cvm), arr.ind = TRUE)[1L, ]
  expect_equal(c(cv$penalty.min, cv$h.min), c(pen[b[1L]], cv$h[b[2L]]))
  ok <- which(cv$cvm <= min(cv$cvm) + cv$cvsd[b[1L], b[2L]], arr.ind = TRUE)
  i1 <- min(ok[, 1L])
  expect_equal(c(cv$penalty.1se, cv$h.1se), c(pen[i1], cv$h[max(ok[ok[, 1L] == i1, 2L])]))
  cva <- cv.sindex(x, y, family = "binomial", penalty = pen, foldid = cv$foldid,
                   h = cv$h[2L], type.measure = "auc")
  expect_equal(unname(cva$cvraw[, , 1L]), auc[, , 2L], tolerance = 1e-10)
  expect_equal(cva$penalty.min, pen[which.max(cva$cvm)])
  # The choices are fits of the whole data at their points.
  expect_equal(coef(cv, s = "min"),
               coef(suppressWarnings(sindex(x, y, family = "binomial", h = cv$h.min,
                                            penalty = cv$penalty.min))))
  expect_equal(predict(cv, x[1:3, ], s = "min", type = "response"),
               predict(cv$fit, x[1:3, ], type = "response"))
  expect_output(print(cv), "2 bandwidths")
  # The plot draws a grid of bandwidths and a single one (whose legend of
  # marks alone once stopped with "missing value where TRUE/FALSE needed").
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(cv), cv)
  expect_identical(plot(cva), cva)
  expect_error(cv.sindex(x, y, family = "binomial", type.measure = "r2"), "type.measure")
})

test_that("a bootstrap that cross-validates a binary fit keeps its empty replicates", {
  # Guards the replicate whose chosen penalty drops every variable: its
  # unit direction was 0 / 0 and the replicate failed with "missing value
  # where TRUE/FALSE needed"; it is the constant model, no variable selected.
  # (Fraction 1 is the zeroing level itself, so a replicate whose folds
  # choose it is empty.)
  set.seed(5)
  n <- 150
  x <- matrix(rnorm(n * 4), n, dimnames = list(NULL, paste0("v", 1:4)))
  y <- rbinom(n, 1, plogis((x[, 1] - x[, 2]) / sqrt(2)))
  fit <- sindex(x, y, family = "binomial")
  b <- sindex_boot(fit, R = 3, cv = "1se", penalty = c(1, 0.05), nfolds = 3,
                   progress = FALSE)
  expect_true(all(b$status == "ok"))
  expect_true(all(b$penalty %in% c(1, 0.05)))
  empty <- rowSums(b$selected) == 0
  expect_true(any(empty))   # the seed gives one; the fixture shows the fault
  expect_true(all(b$standardized[empty, ] == 0))
  for (r in which(empty)) expect_equal(diff(range(b$link$replicates[r, ])), 0)
  expect_true(all(b$link$replicates > 0 & b$link$replicates < 1))
})
