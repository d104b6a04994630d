# The user-facing methods behave as those of lm(), glm() and glmnet():
# unknown arguments are errors, choices of a cross-validation are reached by
# name or by grid value, plots take the usual graphical parameters, and the
# smoothers answer NA where the data do not determine the answer.

conv_x <- function(n = 40, p = 4, seed = 3) {
  set.seed(seed)
  matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
}
conv_y <- function(x, seed = 4) {
  set.seed(seed)
  drop(sin(x %*% c(2, 1, rep(0, ncol(x) - 2)) / sqrt(5))) + 0.1 * rnorm(nrow(x))
}
cx <- conv_x()
cy <- conv_y(cx)
cfit <- sindex(cx, cy, method = "smave", h = 0.6, penalty = 0.1)
ccv <- suppressWarnings(
  cv.sindex(cx, cy, method = "smave", h = c(0.5, 0.8), penalty = c(0.3, 0.1, 0.03),
            relax = TRUE, progress = FALSE))

test_that("methods name the arguments they do not take", {
  E <- "sparseindex_error"
  cases <- list(
    list(quote(print(cfit, digts = 3)), "print: unknown argument `digts`"),
    list(quote(summary(cfit, foo = 1)), "summary: unknown argument `foo`"),
    list(quote(print(summary(cfit), foo = 1)), "print: unknown argument `foo`"),
    list(quote(coef(cfit, s = 0.1)), "coef: unknown argument `s`"),
    list(quote(coef(cfit, 2)), "coef: unknown argument (unnamed)"),
    list(quote(fitted(cfit, type = "x")), "fitted: unknown argument `type`"),
    list(quote(residuals(cfit, type = "pearson")), "residuals: unknown argument `type`"),
    list(quote(plot(cfit, whihc = 1)), "plot: unknown argument `whihc`"),
    list(quote(print(ccv, foo = 1)), "print: unknown argument `foo`"),
    list(quote(coef(ccv, lambda = 0.1)), "coef takes `s`, not `lambda`"),
    list(quote(predict(ccv, cx, lambda = 0.1)), "predict takes `s`, not `lambda`"),
    list(quote(predict(ccv, newx = cx)), "predict takes `newdata`, not `newx`"),
    list(quote(fitted(ccv, foo = 1)), "fitted: unknown argument `foo`"),
    list(quote(residuals(ccv, foo = 1)), "residuals: unknown argument `foo`"),
    list(quote(summary(ccv, foo = 1)), "summary: unknown argument `foo`"),
    list(quote(plot(ccv, tpye = "image")), "plot: unknown argument `tpye`"),
    list(quote(coef(cfit, standardized = NA)), "`standardized` must be TRUE or FALSE"),
    list(quote(coef(cfit, standardized = "yes")), "`standardized` must be TRUE or FALSE"),
    list(quote(coef(ccv, s = 1.2)), "`s` must be \"min\", \"1se\" or one penalty fraction in [0, 1]"),
    list(quote(coef(ccv, s = 0.1, h = 0.6)), "`h` must be a bandwidth of the grid (0.5, 0.8)"),
    list(quote(coef(ccv, s = "1se", h = 0.5)), "`h` is taken with a numeric `s`")
  )
  pdf(NULL)
  on.exit(dev.off())
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, class = E,
                 info = deparse(cs[[1]]))
})

test_that("the choices of a cross-validation by name, by grid value, and their methods", {
  m <- ccv$fit
  # The 1se fit by default, as coef.cv.glmnet.
  expect_equal(coef(ccv), coef(ccv$fit.1se))
  expect_equal(fitted(ccv, s = "min"), fitted(m))
  expect_equal(residuals(ccv, s = "1se"), residuals(ccv$fit.1se))
  expect_equal(coef(ccv, s = "1se", standardized = TRUE), ccv$fit.1se$beta)
  # A grid value is the fit of the path the cross-validation scored: the
  # same fixed point as a fit of its own (relaxed, as this cross-validation's
  # are: a relaxed fit does not depend on the zeroing level each finds), to
  # the iterations' tolerance.
  ref <- sindex(cx, cy, method = "smave", h = 0.8, penalty = 0.3, relax = TRUE)
  expect_equal(coef(ccv, s = 0.3, h = 0.8), coef(ref), tolerance = 1e-5)
  expect_equal(predict(ccv, cx[1:4, ], s = 0.3, h = 0.8), predict(ref, cx[1:4, ]),
               tolerance = 1e-5)
  expect_equal(predict(ccv, cx[1:4, ], s = 0.3, h = 0.8, type = "index"),
               predict(ref, cx[1:4, ], type = "index"), tolerance = 1e-5)
  # Without h, the bandwidth of the min choice.
  ref2 <- sindex(cx, cy, method = "smave", h = ccv$h.min, penalty = 0.03,
                 relax = TRUE)
  expect_equal(coef(ccv, s = 0.03), coef(ref2), tolerance = 1e-5)
  # A formula cross-validation predicts from data frames at any grid point,
  # factors included.
  d <- data.frame(y = cy, cx[, 1:3], g = factor(rep(c("a", "b"), 20)))
  fcv <- suppressWarnings(cv.sindex(y ~ ., data = d, method = "smave", h = c(0.5, 0.8),
                                    penalty = c(0.3, 0.1), relax = TRUE,
                                    progress = FALSE))
  fref <- sindex(y ~ ., data = d, method = "smave", h = 0.8, penalty = 0.1,
                 relax = TRUE)
  expect_equal(predict(fcv, d[1:3, ], s = 0.1, h = 0.8), predict(fref, d[1:3, ]),
               tolerance = 1e-5)
  # The min choice given by its value is the stored fit.
  expect_identical(coef(ccv, s = ccv$penalty.min, h = ccv$h.min), coef(m))
  s <- summary(ccv)
  expect_s3_class(s, "summary.cv.sindex")
  out <- capture.output(print(s))
  expect_true(any(grepl("min", out)) && any(grepl("1se", out)))
  expect_true(any(grepl("Selected", out)))
  expect_output(ps <- print(s))
  expect_identical(ps, s)
})

test_that("coef is on the original scale by default and print on the standardised one", {
  x <- cx
  x[, 1] <- 100 * x[, 1]
  f <- sindex(x, cy, method = "sim", h = 0.6)
  b <- f$beta / f$scale
  expect_equal(coef(f), b / sqrt(sum(b^2)))
  expect_equal(coef(f, standardized = TRUE), f$beta)
  out <- capture.output(print(f))
  expect_true(any(grepl("standardi[sz]ed scale", out)))
  # The standardised direction is printed by default, the original on request.
  expect_true(all(capture.output(print(coef(f, standardized = TRUE), digits = 4)) %in% out))
  expect_true(all(capture.output(print(coef(f), digits = 4)) %in%
                  capture.output(print(f, scale = "original"))))
  expect_output(print(f, scale = "original"), "original scale")
  expect_error(print(f, scale = "log"), "`scale` must be one of")
})

test_that("print and summary show the fit's choices, with weights when present", {
  f <- cfit
  out <- capture.output(print(f))
  for (pat in c("Call:", "sparse MAVE", "Selected variables \\([0-9] of 4\\)",
                "h = 0.6", "converged", "Residual standard error", "R-squared"))
    expect_true(any(grepl(pat, out)), info = pat)
  # Weighted RSS and TSS when the fit carries weights.
  w <- rep(c(1, 3), length.out = 40)
  fw <- f
  fw$weights <- w
  r <- residuals(f)
  ybar <- sum(w * cy) / sum(w)
  s <- summary(fw)
  expect_equal(s$r.squared, 1 - sum(w * r^2) / sum(w * (cy - ybar)^2))
  # The residual standard error on the smoother's residual degrees of
  # freedom, as predict(se.fit = TRUE) reports it (it was sqrt(RSS / n)).
  bs <- brute_smoother(fw)
  expect_equal(s$df.residual, bs$df)
  expect_equal(s$sigma, bs$sigma)
  expect_equal(s$sigma, predict(fw, cx[1:2, ], se.fit = TRUE)$residual.scale)
  expect_equal(summary(f)$r.squared, 1 - sum(r^2) / sum((cy - mean(cy))^2))
  # Fields that some fits carry are printed when there.
  fe <- f
  fe$engine <- "fast"
  fe$path <- list(penalty = c(0.5, 0.1))
  expect_output(print(fe), "engine fast")
  expect_output(print(summary(fe)), "engine fast")
  fe$engine <- NULL
  fe$start_method <- NULL
  expect_output(print(fe), "Call:")
})

test_that("tidiers give one row per coefficient and one row per model", {
  skip_if_not_installed("generics")
  td <- generics::tidy(cfit)
  expect_s3_class(td, "data.frame")
  expect_identical(td$term, names(coef(cfit)))
  expect_equal(td$estimate, unname(coef(cfit)))
  expect_equal(td$standardized, unname(cfit$beta))
  gl <- generics::glance(cfit)
  expect_identical(nrow(gl), 1L)
  expect_equal(gl$nobs, 40L)
  expect_equal(gl$h, 0.6)
  au <- generics::augment(cfit)
  expect_equal(au$.fitted, unname(fitted(cfit)))
  expect_equal(au$.resid, unname(residuals(cfit)))
  au2 <- generics::augment(cfit, newdata = cx[1:3, ])
  expect_equal(au2$.fitted, unname(predict(cfit, cx[1:3, ])))
  tc <- generics::tidy(ccv)
  expect_identical(nrow(tc), 6L)
  expect_equal(tc$estimate, as.vector(ccv$cvm))
  expect_equal(tc$h, rep(ccv$h, each = 3))
  gc <- generics::glance(ccv)
  expect_equal(c(gc$h.min, gc$penalty.min), c(ccv$h.min, ccv$penalty.min))
})

test_that("duplicated column names are an error, not the first of the two", {
  x <- cx
  colnames(x) <- c("a", "b", "a", "c")
  expect_error(kernel_regression(x, cy, h = 1), "duplicated column name.*`a`",
               class = "sparseindex_error")
  expect_error(sparseindex:::check_colnames(x, "x"), "`x` has the duplicated column name `a` \\(columns 1, 3\\)")
  # Some columns named and some not is an error too: a blank named by its
  # position at fit time left predict(fit, x) on the same matrix failing
  # ("`newdata` lacks the predictor `x2`").
  colnames(x) <- c("a", NA, "b", "")
  expect_error(sparseindex:::check_colnames(x, "x"),
               "`x` has columns without a name (columns 2, 4)", fixed = TRUE)
  colnames(x) <- c("", NA, "", "")
  expect_identical(colnames(sparseindex:::check_colnames(x, "x")), paste0("x", 1:4))
  expect_identical(colnames(sparseindex:::check_colnames(unname(cx), "x")), paste0("x", 1:4))
  # The new points are matched by name: a name given twice is ambiguous.
  nx <- cx[1:3, c(1, 2, 3, 4, 1)]
  expect_error(kernel_regression(cx, cy, newdata = nx, h = 1),
               "`newdata` has the predictor `x1` in 2 columns")
  expect_error(predict(cfit, nx), "`newdata` has the predictor `x1` in 2 columns")
})

test_that("a fit on duplicated column names stops before fitting", {
  x <- cx
  colnames(x) <- c("a", "b", "a", "c")
  expect_error(sindex(x, cy, method = "sim", h = 0.6), "duplicated column name `a`")
  expect_error(cv.sindex(x, cy, method = "sim", h = 0.6, progress = FALSE),
               "duplicated column name `a`")
})

test_that("smoothers give NA where the data do not determine the answer", {
  set.seed(1)
  x <- sort(runif(20))
  y <- x^2
  # One positive weight: no line through one point.
  w <- c(1, rep(0, 19))
  expect_warning(r <- local_linear(x, y, newdata = c(0.1, 0.5), h = 0.3, weights = w),
                 "increase `h`")
  expect_true(all(is.na(r$slope)))
  expect_true(all(is.na(r$level)))
  # Neighbours whose weights are positive but below the rounding of the sums.
  expect_warning(r <- local_linear(c(0, 1, 2), c(1, 2, 3), newdata = 0.5, h = 0.01,
                                   extrapolate = FALSE), "increase `h`")
  expect_true(is.na(r$slope) && is.na(r$level))
  # Well-determined fits are unchanged, at any scale of x and y.
  # The former name of the new points is taken, with a warning.
  expect_warning(old <- local_linear(x, y, newx = c(0.2, 0.7), h = 0.2),
                 "`newx` is deprecated")
  expect_identical(old, local_linear(x, y, newdata = c(0.2, 0.7), h = 0.2))
  expect_warning(old <- kernel_regression(cbind(x), y, newx = cbind(0.3), h = 0.2),
                 "`newx` is deprecated")
  expect_identical(old, kernel_regression(cbind(x), y, newdata = cbind(0.3), h = 0.2))
  ref <- local_linear(x, y, newdata = c(0.2, 0.7, 1.5), h = 0.2)
  for (s in c(1e-200, 1e200)) {
    big <- local_linear(x * s, y * s, newdata = c(0.2, 0.7, 1.5) * s, h = 0.2 * s)
    expect_equal(big$level, ref$level * s, tolerance = 1e-12, info = s)
    expect_equal(big$slope, ref$slope, tolerance = 1e-12, info = s)
  }
  xm <- matrix(x, ncol = 1)
  ref <- kernel_regression(xm, y, newdata = xm[1:3, , drop = FALSE], h = 0.2)
  for (s in c(1e-200, 1e200))
    expect_equal(kernel_regression(xm * s, y, newdata = xm[1:3, , drop = FALSE] * s,
                                   h = 0.2 * s), ref, tolerance = 1e-12, info = s)
  # Points beyond the reach of every kernel weight are NA, with a warning.
  expect_warning(r <- kernel_regression(xm, y, newdata = matrix(c(0.5, 100)), h = 0.05),
                 "1 of 2 points")
  expect_true(is.na(r[2]) && is.finite(r[1]))
})

test_that("the default OPG bandwidth keeps neighbours at any number of predictors", {
  nn_weight <- function(x, h) {
    d2 <- as.matrix(stats::dist(x))^2
    diag(d2) <- Inf
    min(apply(exp(-d2 / (2 * h^2)), 1, max))
  }
  for (p in c(2, 50, 2000)) {
    set.seed(p)
    n <- 30
    x <- scale(matrix(rnorm(n * p), n, p))
    h <- sparseindex:::opg_bandwidth(n, p)
    expect_gt(nn_weight(x, h), 1e-6)
  }
  # At few predictors the normal-reference rule stands.
  expect_equal(sparseindex:::opg_bandwidth(200, 3), (4 / 5)^(1 / 7) * 200^(-1 / 7))
  # OPG runs at a width where the normal-reference rule left every weight 0.
  set.seed(2)
  x <- matrix(rnorm(10 * 800), 10, 800)
  y <- x[, 1] + 0.1 * rnorm(10)
  rule <- (4 / 802)^(1 / 804) * 10^(-1 / 804) * sqrt(mean(apply(x, 2, var)))
  expect_error(opg(x, y, h = rule), "no local gradient is finite")
  o <- opg(x, y)
  expect_true(all(is.finite(o$direction)))
  # With more predictors than observations the direction is the leading
  # eigenvector of the outer products all the same: through the small Gram
  # matrix of the gradients, whose eigenvalues are the nonzero ones.
  g <- o$gradients
  e <- eigen(tcrossprod(g) / 10, symmetric = TRUE)
  u <- drop(crossprod(g, e$vectors[, 1]))
  expect_equal(abs(sum(u * o$direction)) / sqrt(sum(u^2)), 1, tolerance = 1e-8)
  expect_equal(o$values[1:10], e$values, tolerance = 1e-8)
  expect_identical(o$values[11:800], rep(0, 790))
})

test_that("plots take graphical parameters and mark the choices and failed points", {
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(cfit, main = "A fit", xlab = "u", col = "blue", pch = 3,
                        cex = 0.5, ylim = c(-3, 3)))
  expect_invisible(plot(cfit, which = 2, scale = "original", main = "Direction",
                        col = "red", las = 1))
  expect_invisible(plot(cfit, which = 1, band = FALSE, xlim = c(-2, 2)))
  expect_error(plot(cfit, scale = "log"), "`scale` must be one of")
  cvs <- ccv
  cvs$status <- matrix("ok", nrow(ccv$cvm), ncol(ccv$cvm))
  cvs$status[1, 2] <- "failed"
  cvs$status[2, 1] <- "unconverged"
  for (obj in list(ccv, cvs)) {
    expect_invisible(plot(obj, main = "CV", col = c("red", "blue"), xlab = "pen",
                          ylim = c(0, 1), lwd = 2))
    expect_invisible(plot(obj, type = "image", main = "CV", xlab = "bw", cex = 0.8))
  }
  expect_output(print(cvs), "not ok: 1 unconverged, 1 failed \\(of 6\\)")
  one <- suppressWarnings(cv.sindex(cx, cy, method = "smave", h = 0.6,
                                    penalty = c(0.2, 0.05), progress = FALSE))
  expect_invisible(plot(one, main = "one bandwidth", pch = 2))
})

test_that("the package help lists every exported function", {
  rd <- tools::Rd_db("sparseindex")
  skip_if(length(rd) == 0L, "no installed help")
  txt <- paste(capture.output(tools::Rd2txt(rd[["sparseindex-package.Rd"]])),
               collapse = " ")
  for (f in c("sindex", "cv.sindex", "lasso_path", "lasso_solve", "wlasso", "opg",
              "kernel_regression", "local_linear", "tidy"))
    expect_match(txt, f, fixed = TRUE, info = f)
})

test_that("plot of a fit keeps a user's panel layout", {
  # In a layout of the user's, one panel of the fit fills one cell and the
  # next plot goes to the next cell of the same page.
  fit <- sindex(y ~ ., data = sindex_sim, method = "sim")
  f <- tempfile(fileext = ".pdf")
  pdf(f)
  on.exit({ dev.off(); unlink(f) })
  par(mfrow = c(1, 2))
  plot(fit, which = 1)
  expect_identical(par("mfg")[1:2], c(1L, 1L))
  plot(1:3)
  expect_identical(par("mfg")[1:2], c(1L, 2L))
})
