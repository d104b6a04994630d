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
