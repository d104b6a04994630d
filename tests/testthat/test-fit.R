# The fitting functions: argument checks, recovery of a known direction, the
# penalty scale, the methods of the fitted object and the reported failures.

sim_x <- as.matrix(sindex_sim[, -1])
sim_y <- sindex_sim$y
truth <- attr(sindex_sim, "beta")
cosine <- function(a, b) abs(sum(a * b)) / sqrt(sum(a^2) * sum(b^2))

fits <- list(
  plix = sindex(sim_x, sim_y, method = "plix", penalty = 0.2),
  smave = sindex(sim_x, sim_y, method = "smave", penalty = 0.2),
  sim = sindex(sim_x, sim_y, method = "sim")
)

test_that("bad arguments stop with a message naming the argument", {
  x <- sim_x; y <- sim_y
  xna <- x; xna[3, 2] <- NA
  xinf <- x; xinf[1, 1] <- Inf
  xconst <- x; xconst[, 3] <- 2.5
  cases <- list(
    list(quote(sindex(letters[1:20], y[1:20])), "`x` must be a numeric matrix"),
    list(quote(sindex(xna, y)), "`x` must not contain missing values"),
    list(quote(sindex(xinf, y)), "`x` must contain only finite values"),
    list(quote(sindex(x[1:2, ], y[1:2])), "`x` must have at least 3 rows"),
    list(quote(sindex(x[, 0], y)), "`x` must have at least one column"),
    list(quote(sindex(x, y[-1])), "`y` must have length 200, not 199"),
    list(quote(sindex(x, as.character(y))), "`y` must be a numeric vector"),
    list(quote(sindex(x, replace(y, 5, NaN))), "`y` must not contain missing"),
    list(quote(sindex(x, rep(1, 200))), "`y` is constant"),
    list(quote(sindex(x, y, h = 0)), "`h` must be a single positive finite number"),
    list(quote(sindex(x, y, h = -1)), "`h` must be a single positive finite number"),
    list(quote(sindex(x, y, h = Inf)), "`h` must be a single positive finite number"),
    list(quote(sindex(x, y, h = c(1, 2))), "`h` must be a single positive finite number"),
    list(quote(sindex(x, y, penalty = -0.1)), "`penalty` must be a non-empty vector of non-negative"),
    list(quote(sindex(x, y, penalty = 2)), "`penalty` must be a non-empty vector of non-negative finite numbers not above 1"),
    list(quote(sindex(x, y, method = "lasso")), "`method` must be one of"),
    list(quote(sindex(x, y, init = 1:3)), "`init` must have length 10, not 3"),
    list(quote(sindex(x, y, init = rep(0, 10))), "`init` must not be all zero"),
    list(quote(sindex(x, y, standardize = NA)), "`standardize` must be TRUE or FALSE"),
    list(quote(sindex(x, y, tol = 0)), "`tol` must be a single positive"),
    list(quote(sindex(x, y, maxit = 0)), "`maxit` must be a whole number of at least 1"),
    list(quote(sindex(x, y, maxit = 2.5)), "`maxit` must be a whole number"),
    list(quote(sindex(x, y, lamda = 1)), "unknown argument: lamda"),
    list(quote(sindex(xconst, y)), "predictor `x3` has zero variance"),
    list(quote(sindex(y ~ 1, data = sindex_sim)), "`x` must have at least one column"),
    list(quote(opg(x, y, lambda = -1)), "`lambda` must be a single non-negative"),
    list(quote(opg(x, y, h = NA)), "`h` must be a single positive finite number"),
    list(quote(kernel_regression(x, y, newdata = x[, 1:2], h = 1)), "`newdata` must have 10 columns"),
    list(quote(kernel_regression(x, y)), "`h` must be given"),
    list(quote(kernel_regression(x, y, h = 1, weights = rep(-1, 200))), "`weights` must not be negative"),
    list(quote(local_linear(1, 1, h = 1)), "`x` must have at least 2 values"),
    list(quote(local_linear(1:5, 1:4, h = 1)), "`y` must have length 5, not 4"),
    list(quote(local_linear(1:5, 1:5, h = 1, extrapolate = "yes")), "`extrapolate` must be TRUE or FALSE"),
    list(quote(predict(fits$sim, x[, 1:3])), "`newdata` must have the 10 predictors of the fit, not 3")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("each method recovers the direction; the sparse forms zero the rest exactly", {
  for (m in names(fits)) {
    f <- fits[[m]]
    expect_gt(cosine(coef(f), truth), 0.95)
    expect_true(f$converged, info = m)
    expect_equal(sqrt(sum(coef(f)^2)), 1)
    expect_equal(sqrt(sum(f$beta^2)), 1)
    expect_gt(coef(f)[which.max(abs(coef(f)))], 0)
  }
  for (m in c("plix", "smave")) {
    expect_identical(unname(coef(fits[[m]])[4:10]), rep(0, 7), info = m)
    expect_true(all(coef(fits[[m]])[1:3] != 0), info = m)
  }
  expect_true(all(coef(fits$sim) != 0))
})

test_that("the fitted object records the standardisation, index and levels", {
  f <- fits$smave
  expect_equal(unname(f$center), unname(colMeans(sim_x)))
  expect_equal(unname(f$scale), unname(apply(sim_x, 2, sd)))
  expect_equal(unname(colMeans(f$x)), rep(0, 10))
  expect_equal(unname(apply(f$x, 2, sd)), rep(1, 10))
  expect_equal(unname(f$index), drop(f$x %*% f$beta))
  # coef is beta divided by the scales, renormalised, with the same sign.
  b <- f$beta / f$scale
  expect_equal(coef(f), b / sqrt(sum(b^2)))
  expect_equal(coef(f, standardized = TRUE), f$beta)
  expect_equal(f$lambda, 0.2 * f$penalty_max)
  expect_true(is.na(f$tau))
  expect_equal(fits$plix$tau, 0.2 * fits$plix$penalty_max)
  expect_true(is.na(fits$sim$lambda) && is.na(fits$sim$tau))
  # A multiple of Silverman's rule on the start index: the one of smallest
  # leave-one-out error of the link at the unpenalised direction.
  u0 <- drop(f$x %*% f$start)
  h0 <- 1.06 * sd(u0) * 200^(-1/5)
  mult <- c(0.5, 0.75, 1, 1.5, 2, 3, 5, 8)
  k <- which.min(abs(f$h / h0 - mult))
  expect_equal(f$h, mult[k] * h0)
  expect_true(f$start_method %in% c("opg", "linear", "phd"))
  expect_true(all(c("coefficients", "beta", "index", "fitted.values", "residuals",
                    "slope", "h", "penalty", "lambda", "tau", "penalty_max",
                    "method", "standardize", "center", "scale", "x", "y", "start",
                    "start_method", "iterations", "converged", "change", "tol",
                    "maxit", "rss", "nobs", "call", "path", "engine") %in% names(f)))
})

test_that("penalty 1 is the smallest level whose converged fit is zero, and the path is monotone", {
  for (m in c("smave", "plix")) {
    expect_message(f1 <- sindex(sim_x, sim_y, method = m, penalty = 1),
                   "the direction is zero: the fit is the constant model")
    expect_true(all(coef(f1) == 0))
    expect_equal(unname(fitted(f1)), rep(mean(sim_y), 200))
    # Below it (beyond the 2^-4 of the bisection), a converged fit that selects.
    f <- sindex(sim_x, sim_y, method = m, penalty = 0.9)
    expect_true(any(coef(f) != 0), info = m)
    expect_true(f$converged, info = m)
    # Along the default path the number of selected variables never falls.
    nz <- colSums(f$path$beta != 0)
    expect_true(all(diff(nz) >= 0), info = paste(m, toString(nz)))
    expect_identical(nz[[1L]], 0)
  }
})

test_that("the formula and matrix interfaces agree", {
  ff <- sindex(y ~ ., data = sindex_sim, method = "smave", penalty = 0.2)
  expect_equal(coef(ff), coef(fits$smave))
  expect_equal(unname(fitted(ff)), unname(fitted(fits$smave)))
  expect_equal(ff$h, fits$smave$h)
  expect_identical(deparse(ff$call[[1]]), "sindex")
  # A data frame of predictors is accepted as x.
  fd <- sindex(sindex_sim[, -1], sim_y, method = "smave", penalty = 0.2)
  expect_equal(coef(fd), coef(fits$smave))
})

test_that("the start is the best of several directions after a short run", {
  f <- fits$sim
  expect_named(f$start_crit, c("opg", "linear", "phd"))
  expect_identical(f$start_method, names(which.min(f$start_crit)))
  expect_identical(sindex(sim_x, sim_y, method = "sim", init = truth)$start_method, "init")
  g <- sindex(sim_x, sim_y, method = "sim", h = 0.5)
  expect_identical(g$h, 0.5)
  expect_warning(s <- sindex(sim_x, sim_y, method = "sim", penalty = 0.5),
                 "`penalty` is ignored by method \"sim\"")
  expect_identical(s$penalty, 0)
  expect_equal(coef(s), coef(f))
  expect_error(sindex(factor(sim_y > 0) ~ x1 + x2, data = sindex_sim),
               "response of `formula` must be a numeric vector")
})

test_that("fits are deterministic, and init and standardize are honoured", {
  again <- sindex(sim_x, sim_y, method = "plix", penalty = 0.2)
  expect_identical(coef(again), coef(fits$plix))
  f <- sindex(sim_x, sim_y, method = "sim", init = truth)
  b <- truth * apply(sim_x, 2, sd)
  expect_equal(unname(f$start), unname(b / sqrt(sum(b^2))))
  expect_identical(f$start_method, "init")
  expect_gt(cosine(coef(f), coef(fits$sim)), 0.9999)
  g <- sindex(sim_x, sim_y, method = "sim", standardize = FALSE)
  expect_equal(coef(g), g$beta)
  expect_true(all(g$center == 0) && all(g$scale == 1))
  expect_gt(cosine(coef(g), truth), 0.95)
})

test_that("coef, fitted, residuals and predict are consistent", {
  for (f in fits) {
    expect_equal(unname(fitted(f) + residuals(f)), sim_y)
    expect_equal(f$rss, sum(residuals(f)^2))
    expect_equal(predict(f, sim_x), fitted(f), ignore_attr = TRUE)
    expect_identical(predict(f), fitted(f))
    expect_equal(predict(f, sim_x, type = "index"), unname(f$index))
    expect_equal(predict(f, sim_x, type = "slope"), f$slope)
  }
  ff <- sindex(y ~ ., data = sindex_sim, method = "sim")
  expect_equal(predict(ff, sindex_sim), fitted(ff))
  # Columns are matched by name.
  expect_equal(predict(fits$sim, sim_x[, 10:1]), predict(fits$sim, sim_x))
})

test_that("predict inside the range is the kernel-weighted least-squares line", {
  f <- fits$plix
  u <- f$index
  for (t in c(min(u) + 0.1, 0, max(u) - 0.2)) {
    w <- exp(-(u - t)^2 / (2 * f$h^2))
    ls <- lm.wfit(cbind(1, u - t), sim_y, w)$coefficients
    x0 <- f$center + f$scale * (t / sum(f$beta^2)) * f$beta  # index t
    expect_equal(predict(f, x0, type = "index"), t)
    expect_equal(predict(f, x0), unname(ls[1]))
    expect_equal(predict(f, x0, type = "slope"), unname(ls[2]))
  }
})

test_that("predict beyond the range follows the end line, fading and bounded", {
  # Guards the unbounded continuation: predict() followed a line whose
  # bandwidth widened with the distance (3.50 at max(u) + 3 for a sine link,
  # and -12.3 from training values within 1.6 on another design).
  f <- fits$smave
  u <- f$index
  n <- length(u)
  ends <- range(u)
  t <- c(ends[1] - 1e6, ends[1] - 2, ends[1] - 0.01, ends[2] + 0.01, ends[2] + 3,
         ends[2] + 1e6)
  e <- ends[c(1, 1, 1, 2, 2, 2)]
  sgn <- sign(t - e)
  d <- abs(t - e)
  # The library's local line at the end (bandwidth h), its slope fading
  # over 2 h, the level held within the response's range widened by 25%.
  line <- sapply(e, function(e0)
    unlist(si_call("uniloclin", n, sim_y, unname(u), f$h, rep(1, n), 1L, e0,
                   a = double(1), b = double(1))[c("a", "b")]))
  fr <- range(sim_y)
  lim <- fr + c(-1, 1) * diff(fr) / 4
  free <- line["a", ] + line["b", ] * sgn * 2 * f$h * (1 - exp(-d / (2 * f$h)))
  want <- pmin(pmax(free, lim[1]), lim[2])
  held <- free != want
  x0 <- t(sapply(t, function(s) f$center + f$scale * s * f$beta))
  expect_equal(unname(predict(f, x0)), want, tolerance = 1e-10)
  expect_equal(unname(predict(f, x0, type = "slope")),
               ifelse(held, 0, line["b", ] * exp(-d / (2 * f$h))), tolerance = 1e-10)
  expect_true(all(want >= lim[1] & want <= lim[2]))
  # Continuous at the ends, in level and slope.
  at_end <- predict(f, rbind(f$center + f$scale * ends[2] * f$beta))
  expect_equal(unname(at_end), unname(line["a", 4]), tolerance = 1e-10)
  expect_equal(unname(predict(f, x0[4, , drop = FALSE])), unname(at_end),
               tolerance = 0.02 * abs(line["b", 4]) + 1e-8)
})

test_that("predict, plot and local_linear give one link inside the range", {
  # The three were computed by separate code (and plot's off the fit's
  # weights); they are one smoother.
  for (w in list(NULL, rep(c(0.5, 2), 100))) {
    f <- sindex(sim_x, sim_y, method = "smave", penalty = 0.1, weights = w)
    pd <- sparseindex:::link_panel(f, band = FALSE)
    x0 <- t(sapply(pd$t, function(s) f$center + f$scale * s * f$beta))
    ll <- local_linear(f$index, f$y, pd$t, h = f$h, weights = w)
    expect_equal(unname(predict(f, x0)), pd$fit, tolerance = 1e-10)
    expect_equal(pd$fit, ll$level, tolerance = 1e-10)
    expect_equal(unname(predict(f, x0, type = "slope")), ll$slope, tolerance = 1e-10)
    # Beyond the data (an xlim that reaches there) plot() draws predict()'s
    # continuation, and its band is predict()'s.
    wide <- sparseindex:::link_panel(f, band = TRUE, xlim = range(f$index) + c(-2, 3))
    expect_true(any(wide$beyond & wide$t < min(f$index)) &&
                  any(wide$beyond & wide$t > max(f$index)))
    xw <- t(sapply(wide$t, function(s) f$center + f$scale * s * f$beta))
    pw <- predict(f, xw, se.fit = TRUE)
    expect_equal(wide$fit, unname(pw$fit), tolerance = 1e-10)
    expect_equal(wide$band$se, unname(pw$se.fit), tolerance = 1e-10)
  }
})

test_that("predict handles factors, missing values and subsets in a formula fit", {
  d <- sindex_sim[, 1:5]
  d$g <- factor(rep(c("a", "b"), 100))
  d$x4[7] <- NA
  f <- sindex(y ~ ., data = d, method = "sim", subset = seq_len(180))
  expect_identical(f$nobs, 179L)
  expect_named(coef(f), c("x1", "x2", "x3", "x4", "gb"))
  expect_equal(length(f$na.action), 1L)
  p <- predict(f, d[1:10, ])
  expect_true(is.na(p[7]) && all(is.finite(p[-7])))
  expect_equal(unname(p[-7]), unname(fitted(f)[1:9]))
  expect_error(predict(f, as.matrix(d[, -1])), "must be a data frame")
})

test_that("the fit warns when it does not converge in maxit iterations", {
  expect_warning(f <- sindex(sim_x, sim_y, method = "sim", maxit = 2),
                 "did not converge in `maxit` = 2 iterations.*increase `maxit`")
  expect_false(f$converged)
  expect_identical(f$iterations, 2L)
})

test_that("non-finite or empty results are reported with what to try", {
  # With a tiny bandwidth every local fit rests on its own observation.
  for (m in c("sim", "smave", "plix"))
    expect_error(sindex(sim_x, sim_y, method = m, h = 1e-6),
                 "local fits have no spread at h = 1e-06; increase `h`", info = m)
  # A bandwidth that leaves most, not all, local fits without spread.
  expect_error(sindex(sim_x, sim_y, method = "plix", h = 1e-4),
               "of 200 local fits have no spread at h = 1e-04; increase `h`")
  # OPG start with a bandwidth so small that every neighbour's weight underflows.
  expect_error(opg(sim_x, sim_y, h = 1e-3), "no local gradient is finite.*increase `h`")
  expect_error(opg(sim_x, sim_y, lambda = 1e3), "every local gradient is zero; lower `lambda`")
  expect_warning(r <- kernel_regression(sim_x, sim_y, newdata = sim_x[1:2, ] + 100, h = 0.1),
                 "no observation has positive kernel weight at 2 of 2.*increase `h`")
  expect_true(all(is.na(r)))
  expect_warning(local_linear(c(0, 1, 2), c(1, 2, 3), newdata = 1, h = 1e-3),
                 "no spread at 1 of 1.*increase `h`")
})

test_that("print, summary and plot describe the fit", {
  f <- sindex(y ~ ., data = sindex_sim)
  expect_output(print(f), "penalised \\(plix\\).*x1")
  s <- summary(f)
  expect_s3_class(s, "summary.sindex")
  expect_identical(s$selected, names(coef(f))[coef(f) != 0])
  expect_equal(s$sigma, brute_smoother(f)$sigma)
  expect_output(print(s), "Selected variables \\(3 of 10\\): x1, x2, x3")
  expect_output(print(s), "converged")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(f))
  expect_invisible(plot(f, which = 2))
  expect_error(plot(f, which = 3), "`which` must be a subset of 1:2")
})

test_that("new predictors are matched by name, and a vector is one row", {
  f <- fits$sim
  ref <- predict(f, sim_x[1:3, ])
  # Extra columns are dropped; a data frame is as good as a matrix.
  expect_equal(predict(f, sindex_sim[1:3, ]), ref, ignore_attr = TRUE)
  expect_equal(predict(f, sim_x[3, ]), unname(ref[3]))
  expect_equal(predict(f, sim_x[3, 10:1]), unname(ref[3]))
  renamed <- sim_x[1:3, ]
  colnames(renamed) <- letters[1:10]
  expect_equal(predict(f, renamed), ref)
  colnames(renamed)[1:9] <- colnames(sim_x)[1:9]
  expect_error(predict(f, renamed), "`newdata` lacks the predictor `x10` of the fit",
               fixed = TRUE)
  expect_error(predict(f, 1:3), "must have the 10 predictors of the fit; a vector is one row")
  expect_error(predict(f, as.numeric(1:20)), "this one has 20 values")
  # The same rules for kernel_regression and the weighted lasso.
  h <- 0.8
  expect_equal(kernel_regression(sim_x, sim_y, sim_x[1:3, 10:1], h = h),
               kernel_regression(sim_x, sim_y, sim_x[1:3, ], h = h))
  w <- wlasso(sim_x[, 1:3], sim_y, lambda = 0.1)
  expect_equal(predict(w, sim_x[1:2, 3:1]), predict(w, sim_x[1:2, 1:3]))
  expect_equal(predict(w, sim_x[2, 1:3]), predict(w, sim_x[2, 1:3, drop = FALSE]),
               ignore_attr = TRUE)
})

test_that("a formula without intercept codes factors by their contrasts too", {
  d <- sindex_sim[, 1:4]
  d$g <- factor(rep(c("a", "b", "c"), length.out = 200))
  with_int <- sindex(y ~ ., data = d, method = "sim")
  without <- sindex(y ~ . - 1, data = d, method = "sim")
  expect_named(coef(without), c("x1", "x2", "x3", "gb", "gc"))
  expect_equal(coef(without), coef(with_int))
  expect_equal(predict(without, d[1:5, ]), predict(with_int, d[1:5, ]))
  # The cross-validation reads a formula the same way.
  expect_error(cv.sindex(factor(y > 0) ~ x1 + x2, data = sindex_sim, h = 1,
                         progress = FALSE),
               "the response of `formula` must be a numeric vector")
})

test_that("na.exclude pads fitted values and residuals", {
  d <- sindex_sim[, 1:5]
  d$x2[c(4, 9)] <- NA
  f <- sindex(y ~ ., data = d, method = "sim", na.action = na.exclude)
  o <- sindex(y ~ ., data = d, method = "sim")
  expect_identical(f$nobs, 198L)
  for (r in list(fitted(f), residuals(f), predict(f), predict(f, type = "index"))) {
    expect_length(r, 200L)
    expect_true(all(is.na(r[c(4, 9)])) && !anyNA(r[-c(4, 9)]))
  }
  expect_equal(unname(fitted(f)[-c(4, 9)]), unname(fitted(o)))
  expect_equal(unname(residuals(f)[-c(4, 9)]), unname(residuals(o)))
  expect_length(fitted(o), 198L)
})


test_that("a penalty path: monotone selection, fits at any fraction, predictions and plot", {
  fr <- c(1, 0.6, 0.3, 0.1, 0.03, 0.01)
  path <- sindex(sim_x, sim_y, method = "smave", penalty = fr, relax = TRUE)
  expect_s3_class(path, "sindex_path")
  expect_identical(path$penalty, fr)
  expect_true(all(diff(path$df) >= 0))
  expect_identical(path$df[[1L]], 0)
  # A fraction on the path is its stored fit; one between two is fitted from
  # the larger one's direction and selects no fewer variables.
  B <- coef(path)
  expect_equal(dim(B), c(10L, 6L))
  f <- sindex_at(path, 0.3)
  expect_s3_class(f, "sindex")
  expect_equal(unname(coef(f)), unname(B[, 3]))
  mid <- coef(path, s = 0.2)
  expect_gte(sum(mid != 0), path$df[3])
  expect_lte(sum(mid != 0), path$df[4])
  expect_equal(sum(mid^2), 1)
  # A relaxed direction is a fixed point of least squares on its support:
  # the normal equations at that direction, solved on the selected
  # variables, give the direction back.
  b <- path$relaxed[, 3]
  S <- b != 0
  pr <- path$prob
  E <- sparseindex:::engine_step(drop(pr$x %*% b), pr$y, pr$x, pr$w, pr$h)
  z <- solve(E$G[S, S], E$c[S])
  expect_equal(z / sqrt(sum(z^2)) * sign(sum(z * b[S])), unname(b[S]), tolerance = 1e-5)
  P <- predict(path, sim_x[1:4, ], s = c(0.6, 0.1))
  expect_equal(dim(P), c(4L, 2L))
  expect_equal(P[, 2], predict(sindex_at(path, 0.1), sim_x[1:4, ]))
  expect_error(coef(path, s = 2), "`s` must be a non-empty vector")
  expect_error(coef(path, lambda = 0.1), "takes `s`, not `lambda`")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(path, main = "my path", col = 1:10))
  expect_output(print(path), "Penalty path of a single-index model")
})
