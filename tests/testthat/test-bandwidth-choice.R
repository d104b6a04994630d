# The choice of the bandwidth after selection, the leave-one-out errors
# that charge for the direction's fit on a selected support, and the rules
# of cross-validation that prefer smooth links and sparse directions.

ns <- asNamespace("sparseindex")

# A problem on standardised predictors and response, as the fits build it.
std_problem <- function(x, y, h, omega = rep(1, ncol(x))) {
  xs <- matrix(scale(x), nrow(x))
  sy <- sd(y)
  ns$new_problem(xs, (y - mean(y)) / sy, method = "smave", h = h,
                 omega = omega, yscale = sy,
                 control = sindex_control(tol = 1e-8, maxit = 200L))
}

test_that("leave-one-out errors on a selected support charge for its free coefficients only", {
  set.seed(11)
  n <- 40; p <- 6
  x <- matrix(rnorm(n * p), n)
  y <- drop(sin(x %*% c(1, 1, 1, 0, 0, 0) / sqrt(3))) + rnorm(n, sd = 0.3)
  S <- c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE)
  prob <- std_problem(x, y, h = 0.6, omega = as.double(S))
  b <- ns$fit_level(prob, 0, ns$unit(c(1, 1, 1, 0, 0, 0)))$beta
  jl <- ns$joint_loo(prob, b)
  # Brute force: least squares on the support refitted without observation
  # i, its link predicting y_i.
  brute <- vapply(seq_len(n), function(i) {
    q <- prob
    q$x <- prob$x[-i, , drop = FALSE]; q$y <- prob$y[-i]; q$w <- prob$w[-i]
    bi <- ns$fit_level(q, 0, b)$beta
    (prob$y[i] - ns$predict_index(q, bi, prob$x[i, , drop = FALSE]))^2
  }, 0)
  # (The errors are those of the standardised response.)  First order in
  # the linearisation: within 10%, and much nearer than
  # the errors of the link, which hold the direction fixed.
  gap <- abs(jl$cvm / mean(brute) - 1)
  expect_lt(gap, 0.1)
  expect_gt(abs(ns$loo_error(prob, b)$cvm / mean(brute) - 1), 2 * gap)
  expect_equal(jl$cvm, mean(jl$e2))
  expect_equal(jl$cvsd, sd(jl$e2) / sqrt(n), tolerance = 1e-8)
  # The variables held at zero are not charged for: the same errors as
  # for the problem without them.
  prob3 <- prob
  prob3$x <- prob$x[, S]
  prob3$omega <- rep(1, 3)
  expect_equal(ns$joint_loo(prob3, b[S])$e2, jl$e2, tolerance = 1e-10)
  # One variable leaves no coefficient free: the errors are those of the
  # link, a weighted least-squares line without observation j.
  b1 <- c(1, rep(0, p - 1))
  u <- drop(prob$x %*% b1)
  loo_line <- vapply(seq_len(n), function(j) {
    w <- exp(-(u - u[j])^2 / (2 * prob$h^2)); w[j] <- 0
    stats::lm.wfit(cbind(1, u - u[j]), prob$y, w)$coefficients[[1]]
  }, 0)
  expect_equal(ns$joint_loo(prob, b1)$e2, (prob$y - loo_line)^2,
               tolerance = 1e-10)
  # The zero direction predicts by the mean of the others.
  z <- ns$joint_loo(prob, double(p))
  expect_equal(z$e2, ((y - (sum(y) - y) / (n - 1)) / prob$yscale)^2,
               tolerance = 1e-10)
})

test_that("a default fit is never much worse than the linear model, and curves when the link does", {
  # n = 40 and 6 predictors, two of them in the index; errors against the
  # truth on a large test sample.  A bandwidth at least 4 times the spread
  # of the index makes every local line nearly the one global line.
  hl <- hc <- NULL
  for (seed in 1:3) {
    set.seed(seed)
    n <- 40; p <- 6
    b0 <- c(2, 1, 0, 0, 0, 0) / sqrt(5)
    x <- matrix(rnorm(n * p), n)
    u <- drop(x %*% b0)
    lin <- u + rnorm(n, sd = 0.4)
    curved <- sin(2 * u) + rnorm(n, sd = 0.15)
    xt <- matrix(rnorm(2000 * p), 2000)
    ut <- drop(xt %*% b0)
    risk <- function(pred, truth, s2) mean((pred - truth)^2) + s2
    lm_pred <- function(y) drop(cbind(1, xt) %*% stats::lm.fit(cbind(1, x), y)$coefficients)
    for (m in c("plix", "smave", "sim")) {
      info <- paste(m, "seed", seed)
      fl <- suppressMessages(sindex(x, lin, method = m))
      fc <- suppressMessages(sindex(x, curved, method = m))
      # Inside the range of the training index the fit is compared with lm
      # as it always was.  Beyond it (about 4% of the test points at n = 40)
      # predict() holds the link bounded by design (a slope fading over 2 h),
      # which a linear link, continuing without bound, makes pay: there the
      # whole sample's risk is allowed 1.2 (seed 2: 1.155 for plix, against
      # 1.07 with the unbounded widened line used before; the trade-off is
      # measured in bench/extrapolation.R, design "linear").
      pl <- predict(fl, xt)
      tl <- predict(fl, xt, type = "index")
      inr <- tl >= min(fl$index) & tl <= max(fl$index)
      lml <- lm_pred(lin)
      expect_lt(risk(pl[inr], ut[inr], 0.16) / risk(lml[inr], ut[inr], 0.16), 1.15,
                label = paste("linear link, inside the range:", info))
      expect_lt(risk(pl, ut, 0.16) / risk(lml, ut, 0.16), 1.2,
                label = paste("linear link:", info))
      expect_lt(risk(predict(fc, xt), sin(2 * ut), 0.0225) /
                  risk(lm_pred(curved), sin(2 * ut), 0.0225), 0.75,
                label = paste("curved link:", info))
      if (m != "sim") {
        expect_true(all(fl$beta[1:2] != 0) && all(fc$beta[1:2] != 0), info = info)
        hl <- c(hl, fl$h / sd(fl$index))
        hc <- c(hc, fc$h / sd(fc$index))
        # The path keeps the bandwidth it selected at.
        expect_gt(fl$path$h, 0)
      }
    }
  }
  # The linear end of the bandwidths is reached on linear data, and never
  # taken for a curved link.
  expect_gte(max(hl), 4)
  expect_lt(max(hc), 1)
})

test_that("the path and the fit share a bandwidth near the support's best", {
  set.seed(5)
  n <- 45; p <- 5
  x <- matrix(rnorm(n * p), n)
  y <- drop(x %*% c(1, -1, 0, 0, 0)) / sqrt(2)
  y <- y + 0.3 * y^2 + rnorm(n, sd = 0.3)
  fit <- suppressMessages(sindex(x, y, method = "smave"))
  expect_identical(fit$h, fit$path$h)
  expect_identical(fit$h, fit$path$h_walked[length(fit$path$h_walked)])
  # Recompute every candidate independently of the fit: the lasso at the
  # chosen level on the selected support, at each bandwidth, and its
  # leave-one-out errors.  The best of them lies within a factor of 2 of
  # the bandwidth of the fit (or of another path walked), and the fit's own
  # error is close to the best.
  pr <- std_problem(x, y, h = fit$h, omega = unname(fit$omega))
  expect_equal(pr$x, unname(fit$x), tolerance = 1e-12)
  lev <- fit$path$level[fit$path$chosen]
  h0 <- 1.06 * sd(fit$index) * n^(-1 / 5)
  hs <- c(fit$path$h, h0 * c(0.5, 0.75, 1, 1.5, 2, 3, 5, 8, 16, 32))
  e <- vapply(hs, function(h) {
    q <- pr
    q$h <- h
    r <- ns$fit_level(q, lev, fit$beta)
    if (r$zero) Inf else ns$joint_loo(q, r$beta)$cvm
  }, 0)
  best <- hs[which.min(e)]
  expect_true(any(abs(log(best / fit$path$h_walked)) < log(2)) ||
                length(fit$path$h_walked) == 3L)
  q <- pr
  q$h <- fit$h
  # (Within a factor 2 of the support's best the path's bandwidth is kept,
  # so the fit's error may exceed the best by a few per cent: 5.7% here.)
  expect_lte(ns$joint_loo(q, fit$beta)$cvm, min(e) * 1.1)
})

test_that("strongly linear data with correlated predictors are not fitted by the constant model", {
  # Regression: the path was walked at the bandwidth of the unpenalised
  # direction, whose index spreads a hundredth as much as that of a sparse
  # direction on these collinear predictors; every sparse level's
  # leave-one-out error was then about the constant model's, and smave
  # returned the constant model on longley (lm's R-squared 0.997) and
  # Illiteracy alone on state.x77 (R-squared 0.35, Murder alone 0.61).
  st <- as.data.frame(state.x77)
  names(st) <- make.names(names(st))
  cases <- list(
    list(what = "longley without 5, 6, 16", f = Employed ~ ., d = longley[-c(5, 6, 16), ]),
    list(what = "longley", f = Employed ~ ., d = longley),
    list(what = "state.x77", f = Life.Exp ~ ., d = st))
  r2 <- function(f) 1 - f$rss / sum((f$y - mean(f$y))^2)
  for (cs in cases) {
    lm_r2 <- summary(lm(cs$f, cs$d))$r.squared
    for (m in c("smave", "plix")) {
      info <- paste(cs$what, m)
      fit <- suppressMessages(sindex(cs$f, data = cs$d, method = m))
      expect_false(fit$zero, info = info)
      expect_gt(r2(fit), 0.9 * lm_r2, label = info)
      expect_identical(fit$h, fit$path$h, info = info)
    }
  }
})

test_that("the 1se rule takes the largest penalty, then the largest bandwidth equal to it", {
  one_se <- ns$choose_1se_point
  # Errors by observation: the best point's, and at every other point the
  # best's plus a shift of its own, with a paired spread of its own.
  n <- 50
  set.seed(1)
  base <- rexp(n)
  z <- rnorm(n)
  z <- (z - mean(z)) / sd(z)
  point <- function(shift, spread) base + shift + spread * z
  se <- 0.5 / sqrt(n)  # the paired standard error of a spread of 0.5
  # One matrix per bandwidth (increasing), a column per penalty
  # (decreasing).  The best point is penalty 3 at bandwidth 2; penalty 2
  # is within one standard error of it there; at penalty 2, bandwidth 3 is
  # within one paired standard error of bandwidth 2, bandwidth 4 beyond it.
  e2 <- list(
    cbind(point(1.1, 0.5), point(0.6, 0.5), point(0.4, 0.5)),
    cbind(point(1, 0.5), point(0.05, 0.3), point(0, 0)),
    cbind(point(0.9, 0.5), point(0.05 + 0.5 * se, 0.8), point(1, 0.5)),
    cbind(point(0.8, 0.5), point(0.05 + 2 * se, 0.8), point(1, 0.5)))
  cvm <- sapply(e2, colMeans)
  ok <- matrix(TRUE, 3, 4)
  w <- rep(1, n)
  best <- c(row = 3L, col = 2L)
  limit <- cvm[3, 2] + sd(base) / sqrt(n)
  cases <- list(
    list(what = "penalty, then bandwidth", limit = limit, ok = ok, e2 = e2,
         want = c(2L, 3L)),
    list(what = "the best alone within the limit", limit = cvm[3, 2], ok = ok,
         e2 = e2, want = c(3L, 2L)),
    list(what = "a larger bandwidth above the limit", limit = cvm[2, 2] + 1e-3 * se,
         ok = ok, e2 = e2, want = c(2L, 2L)),
    list(what = "a point that cannot predict an observation", limit = limit,
         ok = ok, e2 = replace(e2, 3, list(replace(e2[[3]], cbind(1, 2), Inf))),
         want = c(2L, 2L)),
    list(what = "an unusable point", limit = limit,
         ok = replace(ok, cbind(2, 3), FALSE), e2 = e2, want = c(2L, 2L)))
  for (cs in cases)
    expect_identical(unname(one_se(cvm, cs$ok, cs$limit, best, cs$e2, w)),
                     cs$want, info = cs$what)
  # glmnet's rule along the penalty when there are no errors by observation.
  expect_identical(unname(one_se(cvm, ok, limit, best, list(NULL, NULL, NULL, NULL), w)),
                   c(2L, 2L))
})

test_that("a choice at a nearly linear largest bandwidth is not on an edge", {
  warn <- function(...) {
    msg <- NULL
    withCallingHandlers(ns$edge_warning(...), warning = function(w) {
      msg <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
    msg %||% ""
  }
  `%||%` <- function(a, b) if (is.null(a)) b else a
  h <- c(0.25, 0.5, 1, 2, 4)
  best_top <- c(row = 5L, col = 5L)
  pen <- exp(seq(0, log(1e-3), length.out = 5))
  expect_identical(warn(best_top, pen[1:5], h, "smave", sd_u = 1), "")
  expect_match(warn(best_top, pen, h, "smave", sd_u = 2),
               "at the largest bandwidth")
  expect_match(warn(best_top, pen, h, "smave", sd_u = NA),
               "at the largest bandwidth")
  expect_match(warn(c(row = 2L, col = 1L), pen, h, "smave", sd_u = 1),
               "at the smallest bandwidth")
})

test_that("leave-one-out cross-validation charges for the direction's fit", {
  set.seed(2)
  n <- 40; p <- 6
  x <- matrix(rnorm(n * p), n)
  y <- drop(x %*% c(1, 1, 0, 0, 0, 0)) / sqrt(2) + rnorm(n, sd = 0.5)
  cv <- suppressWarnings(cv.sindex(x, y, method = "smave", h = c(0.3, 3),
                                   penalty = c(0.5, 0.05, 0.001),
                                   nfolds = NULL, progress = FALSE))
  for (j in 1:2) for (i in 1:3) {
    b <- cv$paths[[j]]$relaxed[, i]
    q <- cv$paths[[j]]
    prob <- cv$prob
    prob$x <- cv$problem$x
    prob$h <- cv$h[j]
    prob$omega <- q$omega
    # The reported errors are on the scale of y, the internal ones on the
    # standardised response.
    link <- ns$loo_error(prob, b)$cvm * prob$yscale^2
    # At least the errors of the link alone, more with more free
    # coefficients.
    expect_gte(cv$cvm[i, j], link * (1 - 1e-10))
    if (sum(b != 0) == 1L) expect_equal(cv$cvm[i, j], link, tolerance = 1e-10)
    if (sum(b != 0) >= 3L) expect_gt(cv$cvm[i, j], link)
  }
})

test_that("an unconverged warning reads a fit recorded on a path", {
  # A damped fit read back from a path has no step size: its warning must
  # still be written, not fail.
  msg <- ns$unconverged_message(list(change = 2e-3, damped = TRUE), 100, 1e-6)
  expect_match(msg, "alternated between two states and was damped; the best")
  msg <- ns$unconverged_message(list(change = 2e-3, damped = TRUE, alpha = 0.25),
                                100, 1e-6)
  expect_match(msg, "damped down to steps of 0.25")
})

test_that("a given bandwidth too small for the data stops with the documented error", {
  # Regression: sindex(Volume ~ ., trees, h = 0.01) reported convergence
  # with an NA among the slopes, slopes from -179 to 221 and Girth = -1
  # against the sign rule.  A tiny given h either stops with the message
  # of ?sindex or gives a fit whose every slope is defined, with either
  # engine.
  data_sets <- list(trees = list(Volume ~ ., trees), mtcars = list(mpg ~ ., mtcars),
                    stackloss = list(stack.loss ~ ., stackloss),
                    swiss = list(Fertility ~ ., swiss),
                    airquality = list(Ozone ~ ., na.omit(airquality)))
  cases <- expand.grid(data = names(data_sets), h = c(0.001, 0.01),
                       engine = c("exact", "fast"), method = c("plix", "smave", "sim"),
                       stringsAsFactors = FALSE)
  msg <- "local fits have no spread at h = [0-9.e-]+; increase `h`"
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- paste(cs, collapse = " ")
    d <- data_sets[[cs$data]]
    r <- tryCatch(suppressWarnings(suppressMessages(
      sindex(d[[1]], data = d[[2]], method = cs$method, h = cs$h, engine = cs$engine))),
      error = function(e) e)
    if (inherits(r, "error")) {
      expect_match(conditionMessage(r), msg, info = info)
    } else {
      expect_true(all(is.finite(r$slope)), info = info)
      expect_true(all(is.finite(r$fitted.values)), info = info)
    }
  }
  for (engine in c("exact", "fast"))
    expect_error(sindex(Volume ~ ., trees, h = 0.01, engine = engine), msg)
})
