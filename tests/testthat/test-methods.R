# Methods as users of lm(), glmnet and broom call them: the answers where
# those give one, checked against closed forms, lm() and independent fits.

mx <- local({
  set.seed(11)
  matrix(rnorm(80 * 3), 80, 3, dimnames = list(NULL, c("a", "b", "c")))
})
my <- local({
  set.seed(12)
  drop(sin(1.5 * mx %*% c(1, 1, 0) / sqrt(2))) + 0.2 * rnorm(80)
})
mw <- rep(c(1, 5), length.out = 80)

test_that("the plotted link of a weighted fit is the fit's own, the band centred on it", {
  # Guards the link drawn by the library's smoother with unit weights,
  # up to 0.08 off the fitted values of a weighted fit.
  fw <- sindex(mx, my, method = "sim", weights = mw, h = 0.3)
  pd <- sparseindex:::link_panel(fw, band = TRUE)
  u <- fw$index
  expect_equal(pd$fit, local_linear(u, my, newdata = pd$t, h = fw$h, weights = mw)$level)
  expect_equal(local_linear(u, my, newdata = u, h = fw$h, weights = mw)$level,
               unname(fitted(fw)))
  expect_equal((pd$band$lower + pd$band$upper) / 2, pd$fit)
  unit <- local_linear(u, my, newdata = pd$t, h = fw$h)$level
  expect_gt(max(abs(pd$fit - unit)), 0.01)
  # Without the band, the same line.
  expect_equal(sparseindex:::link_panel(fw, band = FALSE)$fit, pd$fit)
})

test_that("a matrix with some column names blank is an error; without names, by position", {
  # Guards a blank renamed `x2` at fit time, after which predict(fit, x) on
  # the same matrix failed ("`newdata` lacks the predictor `x2`").
  x <- mx
  colnames(x) <- c("a", "", "c")
  expect_error(sindex(x, my, method = "sim"),
               "`x` has columns without a name (column 2)", fixed = TRUE,
               class = "sparseindex_error")
  expect_error(cv.sindex(x, my, method = "sim", progress = FALSE),
               "columns without a name", class = "sparseindex_error")
  f <- sindex(unname(mx), my, method = "sim")
  expect_identical(names(coef(f)), c("x1", "x2", "x3"))
  expect_equal(predict(f, unname(mx)), fitted(f))
  expect_equal(predict(f, mx), fitted(f))
})

test_that("standard errors of the constant model are those of the mean", {
  # Guards "missing value where TRUE/FALSE needed" from predict(se.fit = TRUE)
  # and interval = "confidence" on the constant model (a default fit on noise).
  f0 <- suppressMessages(sindex(mx, my, penalty = 1))
  expect_true(f0$zero)
  n <- length(my)
  p <- predict(f0, mx[1:3, ], se.fit = TRUE)
  expect_equal(unname(p$fit), rep(mean(my), 3))
  expect_equal(p$residual.scale, sd(my))
  expect_equal(p$df, n - 1)
  expect_equal(unname(p$se.fit), rep(sd(my) / sqrt(n), 3))
  ci <- predict(f0, mx[1, , drop = FALSE], interval = "confidence", level = 0.9)
  expect_equal(unname(ci[1, c("lwr", "upr")]),
               as.vector(t.test(my, conf.level = 0.9)$conf.int))
  # The slope of a constant link is zero, and not estimated.
  s <- predict(f0, mx[1:2, ], type = "slope", se.fit = TRUE)
  expect_equal(unname(s$fit), c(0, 0))
  expect_equal(unname(s$se.fit), c(0, 0))
  # With weights, as lm(y ~ 1, weights = w).
  f0w <- suppressMessages(sindex(mx, my, penalty = 1, weights = mw))
  ref <- predict(lm(my ~ 1, weights = mw), data.frame(z = 1:2), se.fit = TRUE)
  pw <- predict(f0w, mx[1:2, ], se.fit = TRUE)
  expect_equal(unname(pw$fit), unname(ref$fit))
  expect_equal(unname(pw$se.fit), unname(ref$se.fit))
  expect_equal(pw$df, ref$df)
  expect_equal(pw$residual.scale, ref$residual.scale)
  expect_equal(summary(f0)$sigma, sd(my))
})

test_that("standard errors on no rows or missing rows have the shapes of the plain calls", {
  # Guards "wrong sign in 'by' argument" on 0 rows and on all-NA rows.
  f <- sindex(mx, my, method = "sim")
  f0 <- suppressMessages(sindex(mx, my, penalty = 1))
  none <- mx[0, , drop = FALSE]
  miss <- mx[1:2, ]
  miss[] <- NA
  for (fit in list(f, f0)) {
    for (nd in list(none, miss)) {
      plain <- predict(fit, nd)
      se <- predict(fit, nd, se.fit = TRUE)
      expect_identical(se$fit, plain)
      expect_identical(unname(se$se.fit), rep(NA_real_, length(plain)))
      ci <- predict(fit, nd, interval = "confidence")
      expect_identical(dim(ci), c(length(plain), 3L))
      expect_true(all(is.na(ci)))
    }
  }
})

test_that("cv.sindex takes the formula by name, through its default method", {
  # Guards "unknown argument: formula" for cv.sindex(formula = ...).
  d <- data.frame(y = my, mx)
  set.seed(5)
  a <- suppressWarnings(cv.sindex(formula = y ~ ., data = d, method = "smave",
                                  h = c(0.5, 1), penalty = c(0.3, 0.1),
                                  progress = FALSE))
  set.seed(5)
  b <- suppressWarnings(cv.sindex(y ~ ., d, method = "smave", h = c(0.5, 1),
                                  penalty = c(0.3, 0.1), progress = FALSE))
  set.seed(5)
  m <- suppressWarnings(cv.sindex(mx, my, method = "smave", h = c(0.5, 1),
                                  penalty = c(0.3, 0.1), progress = FALSE))
  expect_identical(a$cvm, b$cvm)
  expect_identical(a$cvm, m$cvm)
  expect_identical(coef(a), coef(m))
  expect_equal(unname(predict(a, d[1:3, ])), unname(predict(m, mx[1:3, ])))
  expect_identical(a$fit$call$formula, quote(y ~ .))
  expect_identical(a$call$formula, quote(y ~ .))
  # The default method's defaults hold: five folds unless told otherwise.
  expect_identical(length(unique(a$foldid)), 5L)
})

test_that("a path gives standard errors and intervals of its fit at one fraction", {
  # Guards predict(path, se.fit = ) rejected and confint(path) failing with
  # "no applicable method for 'vcov'".
  path <- sindex(mx, my, method = "smave", penalty = c(0.5, 0.2, 0.1))
  for (s in c(0.2, 0.15)) {
    ref <- sindex_at(path, s)
    expect_equal(predict(path, mx[1:3, ], s = s, se.fit = TRUE),
                 predict(ref, mx[1:3, ], se.fit = TRUE))
    expect_equal(predict(path, s = s, interval = "confidence", level = 0.8),
                 predict(ref, interval = "confidence", level = 0.8))
  }
  expect_error(predict(path, mx, s = c(0.5, 0.2), se.fit = TRUE), "sindex_at",
               class = "sparseindex_error")
  expect_error(confint(path), "sindex_at\\(path, s\\)", class = "sparseindex_error")
  set.seed(3)
  ci <- confint(path, s = 0.2, R = 4, progress = FALSE)
  set.seed(3)
  expect_identical(ci, confint(sindex_at(path, 0.2), R = 4, progress = FALSE))
})

test_that("one residual standard error, on the smoother's residual degrees of freedom", {
  # Guards print/summary/glance reporting sqrt(RSS / n) while
  # predict(se.fit = TRUE)$residual.scale used the smoother's df.
  f <- sindex(mx, my, method = "smave", penalty = 0.1, weights = mw)
  bs <- brute_smoother(f)
  s <- summary(f)
  expect_equal(s$sigma, bs$sigma)
  expect_equal(s$df.residual, bs$df)
  expect_equal(predict(f, mx[1, , drop = FALSE], se.fit = TRUE)$residual.scale, bs$sigma)
  expect_output(print(f), paste("Residual standard error", format(bs$sigma, digits = 4)))
  expect_output(print(s), "on [0-9.]+ residual degrees of freedom")
  if (requireNamespace("generics", quietly = TRUE)) {
    g <- sparseindex:::glance.sindex(f)
    expect_equal(c(g$sigma, g$df.residual), c(bs$sigma, bs$df))
  }
})

test_that("the traces of the smoother are the same through both engines", {
  # They were summed over bins of width h / 20 beyond 1000 observations
  # (a relative 1e-4); the engines' kernel sums give them to rounding.
  set.seed(8)
  u <- sort(rnorm(6000))
  w <- rep(c(1, 2, 0.5, 0), 1500)
  for (h in c(0.05, 0.3)) {
    a <- sparseindex:::smoother_traces(u, w, h, engine = "exact")
    b <- sparseindex:::smoother_traces(u, w, h, engine = "fast")
    expect_equal(a, b, tolerance = 1e-9)
  }
  # Against the sums written out, on a small sample.
  v <- u[seq(1, 6000, by = 40)]
  wv <- w[seq(2, 6000, by = 40)]
  pos <- wv > 0
  L <- t(vapply(v, function(c0) {
    k <- wv * exp(-(v - c0)^2 / (2 * 0.3^2))
    stats::lm.wfit(cbind(1, v - c0), diag(length(v)), k)$coefficients[1, ]
  }, numeric(length(v))))
  expect_equal(sparseindex:::smoother_traces(v, wv, 0.3),
               c(trL = sum(diag(L)[pos]),
                 trLL = sum(wv[pos] * (L[pos, pos]^2 %*% (1 / wv[pos])))),
               tolerance = 1e-12)
})

test_that("a cross-validation gives the fit at a penalty between its grid points", {
  # Guards coef(cv, s =) and predict(cv, s =) being errors between grid
  # points: the fit there is the fit of its own at that fraction.
  # (Relaxed fits, which do not depend on the zeroing level each finds.)
  cv <- suppressWarnings(cv.sindex(mx, my, method = "smave", h = c(0.5, 0.8),
                                   penalty = c(0.3, 0.1, 0.03), relax = TRUE,
                                   progress = FALSE))
  for (s in c(0.2, 0.05)) {
    ref <- sindex(mx, my, method = "smave", h = 0.8, penalty = s, relax = TRUE)
    expect_equal(coef(cv, s = s, h = 0.8), coef(ref), tolerance = 1e-5)
    expect_equal(predict(cv, mx[1:4, ], s = s, h = 0.8), predict(ref, mx[1:4, ]),
                 tolerance = 1e-5)
  }
  expect_identical(sparseindex:::cv_choice(cv, 0.2, 0.8)$call$penalty, 0.2)
  expect_equal(predict(cv, mx[1:2, ], s = 0.2, h = 0.8, interval = "confidence"),
               predict(sparseindex:::cv_choice(cv, 0.2, 0.8), mx[1:2, ],
                       interval = "confidence"))
  expect_true(all(coef(cv, s = 1) == 0))
  scv <- suppressWarnings(cv.sindex(mx, my, method = "sim", h = c(0.5, 0.8),
                                    progress = FALSE))
  expect_error(coef(scv, s = 0.2), "must be 0 for method \"sim\"", fixed = TRUE)
})

test_that("broom tidiers: intervals, bootstraps and residuals of new data", {
  skip_if_not_installed("generics")
  # Guards tidy(fit, conf.int = TRUE) failing, no tidy() for sindex_boot,
  # and augment(fit, newdata) without .resid when newdata holds the response.
  d <- data.frame(y = my, mx)
  f <- sindex(y ~ ., data = d, method = "smave", penalty = 0.1)
  set.seed(4)
  td <- generics::tidy(f, conf.int = TRUE, conf.level = 0.9, R = 6, progress = FALSE)
  set.seed(4)
  ci <- confint(f, level = 0.9, R = 6, progress = FALSE)
  expect_equal(td$conf.low, unname(ci[, 1]))
  expect_equal(td$conf.high, unname(ci[, 2]))
  expect_identical(names(generics::tidy(f)),
                   c("term", "estimate", "standardized", "selected"))
  set.seed(4)
  b <- sindex_boot(f, R = 6, progress = FALSE)
  tb <- generics::tidy(b, conf.level = 0.9)
  expect_identical(tb$term, names(coef(f)))
  expect_equal(tb$conf.low, unname(confint(b, level = 0.9)[, 1]))
  expect_equal(tb$std.error, unname(apply(b$coefficients, 2, sd)))
  expect_equal(tb$prop.selected, unname(colMeans(b$selected)))
  a <- generics::augment(f, newdata = d[1:5, ])
  expect_equal(a$.resid, d$y[1:5] - a$.fitted)
  expect_null(generics::augment(f, newdata = d[1:5, -1])$.resid)
  # A transformed response is evaluated in newdata alone.
  fl <- sindex(exp(y) ~ ., data = d, method = "smave", penalty = 0.1)
  expect_equal(generics::augment(fl, newdata = d[1:3, ])$.resid,
               exp(d$y[1:3]) - unname(predict(fl, d[1:3, ])))
})

test_that("the error axis of plot.cv.sindex leaves out the constant model, and log = \"y\" keeps the log penalty axis", {
  # Guards a y-range squashed by the constant model's error and log = "y"
  # turning the log penalty axis linear.
  cv <- suppressWarnings(cv.sindex(mx, my, method = "smave", h = c(0.3, 0.8),
                                   penalty = c(1, 0.3, 0.1, 0.03), progress = FALSE))
  const <- cv$cvm[1, 1]
  useful <- cv$cvm[-1, ]
  pdf(NULL)
  on.exit(dev.off())
  plot(cv)
  usr <- par("usr")
  expect_true(par("xlog"))
  expect_lt(usr[4], const)
  expect_gte(usr[4], max(useful))
  # The bars of the points shown are whole, up to the constant model.
  expect_gte(usr[4], min(const, max(useful + cv$cvsd[-1, ])))
  plot(cv, log = "y")
  expect_true(par("xlog") && par("ylog"))
  plot(cv, log = "")
  expect_false(par("xlog") || par("ylog"))
  plot(cv, ylim = c(0, 2 * const))
  expect_gte(par("usr")[4], 2 * const)
})

test_that("the plot of the constant model draws its flat link and band", {
  f0 <- suppressMessages(sindex(mx, my, penalty = 1))
  pd <- sparseindex:::link_panel(f0, band = TRUE)
  expect_equal(pd$fit, rep(mean(my), 2))
  expect_equal(pd$band$se, rep(sd(my) / sqrt(length(my)), 2))
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(f0))
})

test_that("the fit plot labels the response by name and keeps its legend off the points", {
  pdf(NULL)
  on.exit(dev.off())
  d <- data.frame(resp = my, mx)
  f <- sindex(resp ~ ., data = d, method = "sim")
  expect_identical(sparseindex:::response_name(f), "resp")
  expect_identical(sparseindex:::response_name(sindex(mx, my, method = "sim")), "my")
  plot(f, which = 1)
  # The strip of the legend, a line and a half of text at the top, is free
  # of the data.
  usr <- par("usr")
  strip <- 1.5 * 0.8 * par("csi") / par("pin")[2] * diff(usr[3:4])
  expect_lt(max(my), usr[4] - strip)
})

test_that("the bootstrap direction plot uses the standardised scale, as plot(fit)", {
  # Guards the original scale, on which a variable of large units (here `a`
  # in hundredths) looked like zero.
  x <- mx
  x[, "a"] <- 100 * x[, "a"]
  f <- sindex(x, my, method = "sim")
  set.seed(2)
  b <- sindex_boot(f, R = 4, progress = FALSE)
  pdf(NULL)
  on.exit(dev.off())
  drawn <- function(standardized) {
    plot(b, standardized = standardized)
    ci <- confint(b, standardized = standardized)
    co <- if (standardized) f$beta else coef(f)
    r <- range(ci, co, 0)
    list(usr = par("usr")[1:2], expected = r + c(-0.04, 0.04) * diff(r))
  }
  for (st in c(TRUE, FALSE)) {
    d <- drawn(st)
    expect_equal(d$usr, d$expected)
  }
  expect_gt(abs(f$beta[["a"]]), 0.5)
  expect_lt(abs(coef(f)[["a"]]), 0.05)
  expect_error(plot(b, standardized = NA), "`standardized` must be TRUE or FALSE")
})
