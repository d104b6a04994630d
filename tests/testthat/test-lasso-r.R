# The R functions of the lasso: the path, the solution at given levels and
# the weighted lasso from data.

G3 <- matrix(c(9, 2, -3, 2, 16, -6, -3, -6, 3), 3, 3)
c3 <- c(-3, -1, 2)

# Largest violation of the lasso conditions at level lambda:
# |c - G b| <= lambda, with equality and the sign of b_k where b_k != 0.
kkt_gap <- function(G, c, b, lambda) {
  r <- drop(c - G %*% b)
  nz <- abs(b) > 0
  max(pmax(abs(r[!nz]) - lambda, 0), abs(r[nz] - lambda * sign(b[nz])), 0)
}

random_problem <- function(n = 40, p = 6, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  y <- drop(x %*% c(2, -1, 0, 0, 1, rep(0, p - 5))) + rnorm(n)
  xc <- scale(x, scale = FALSE)
  list(x = x, y = y, G = crossprod(xc) / n, c = drop(crossprod(xc, y)) / n)
}

test_that("lasso_path walks the 3-variable example through every breakpoint", {
  path <- lasso_path(G3, c3)
  expect_s3_class(path, "lasso_path")
  expect_equal(path$lambda, c(3, 3 / 2, 7 / 9, 2 / 3, 2 / 5, 0), tolerance = 1e-12)
  expect_identical(path$event, c(1L, 3L, 2L, -1L, 1L, 0L))
  expect_equal(dim(path$beta), c(3L, 6L))
  expect_equal(path$beta[, 1], c(V1 = 0, V2 = 0, V3 = 0))
  expect_equal(unname(path$beta[, 6]), c(1, 7 / 4, 31 / 6), tolerance = 1e-12)
  expect_equal(unname(path$beta[, 6]), solve(G3, c3), tolerance = 1e-12)
  # Variable 1 leaves with its coefficient exactly 0, then re-enters with
  # the opposite sign.
  expect_identical(unname(path$beta[1, 4]), 0)
  expect_lt(path$beta[1, 2], 0)
  expect_gt(path$beta[1, 6], 0)
  expect_identical(path$df, c(0, 1, 2, 2, 2, 3))
  for (k in seq_along(path$lambda))
    expect_lt(kkt_gap(G3, c3, path$beta[, k], path$lambda[k]), 1e-12)
})

test_that("path coefficients meet the lasso conditions at every breakpoint", {
  pr <- random_problem(p = 8, seed = 3)
  path <- lasso_path(pr$G, pr$c)
  expect_identical(tail(path$lambda, 1), 0)
  expect_equal(path$lambda[1], max(abs(pr$c)))
  expect_true(all(diff(path$lambda) < 0))
  for (k in seq_along(path$lambda))
    expect_lt(kkt_gap(pr$G, pr$c, path$beta[, k], path$lambda[k]), 1e-12)
  # Between breakpoints too: the interpolated coefficients are solutions.
  s <- c(0.9, 0.5, 0.37, 0.2, 0.05, 0.01) * path$lambda[1]
  B <- coef(path, s = s)
  for (k in seq_along(s)) expect_lt(kkt_gap(pr$G, pr$c, B[, k], s[k]), 1e-12)
  # The event codes name what entered or left where the coefficients say so.
  for (k in 2:(length(path$lambda) - 1L)) {
    v <- abs(path$event[k])
    if (path$event[k] < 0) expect_identical(unname(path$beta[v, k]), 0)
    else expect_identical(unname(path$beta[v, k - 1L]), 0)
  }
})

test_that("coef of a path interpolates exactly as lasso_solve walks", {
  s <- c(5, 3, 2, 1, 1 / 2, 2 / 5, 0.1, 0)
  path <- lasso_path(G3, c3)
  B <- lasso_solve(G3, c3, s)
  expect_equal(coef(path, s = s), B, tolerance = 1e-14)
  expect_equal(unname(B), unname(cbind(0, 0, c(-1 / 9, 0, 0), c(-1 / 6, 0, 1 / 6),
                                c(0, 3 / 8, 5 / 4), path$beta[, 5],
                                B[, 7], c(1, 7 / 4, 31 / 6))),
               tolerance = 1e-12)
  expect_identical(coef(path), path$beta)
  pr <- random_problem(p = 6, seed = 7)
  s <- runif(12, 0, 1.1 * max(abs(pr$c)))
  expect_equal(coef(lasso_path(pr$G, pr$c), s = s), lasso_solve(pr$G, pr$c, s),
               tolerance = 1e-12)
})

test_that("paths of one variable, of a zero c and cut short", {
  p1 <- lasso_path(matrix(4), 2)
  expect_equal(p1$lambda, c(2, 0))
  expect_equal(unname(p1$beta[1, ]), c(0, 0.5))
  expect_equal(unname(lasso_solve(4, -2, c(3, 1, 0))), rbind(c(0, -0.25, -0.5)))
  p0 <- lasso_path(diag(2), c(0, 0))
  expect_identical(p0$lambda, 0)
  expect_equal(unname(coef(p0, s = c(1, 0))), matrix(0, 2, 2))
  expect_warning(short <- lasso_path(diag(2), c(3, 1), max_steps = 1),
                 "stopped after `max_steps` = 1")
  expect_equal(short$lambda, c(3, 1))
  expect_warning(b <- coef(short, s = c(2, 0.5)), "coefficients below it are NA")
  expect_equal(unname(b[, 1]), c(1, 0))
  expect_true(all(is.na(b[, 2])))
})

test_that("lasso_solve agrees with glmnet", {
  skip_if_not_installed("glmnet")
  pr <- random_problem(n = 50, p = 7, seed = 11)
  lam <- c(0.8, 0.3, 0.1, 0.02)
  fit <- glmnet::glmnet(pr$x, pr$y, lambda = lam, standardize = FALSE,
                        thresh = 1e-14)
  expect_equal(unname(lasso_solve(pr$G, pr$c, lam)),
               unname(as.matrix(fit$beta)), tolerance = 1e-7)
})

test_that("wlasso reproduces the worked example and its weight scaling", {
  x <- cbind(a = c(1, 2, 3, 4), b = c(0, 1, 1, 3))
  y <- c(1, 3, 2, 5)
  fit <- wlasso(x, y, lambda = c(7, 1, 0))
  expect_s3_class(fit, "wlasso")
  expect_equal(fit$ybar, 2.75)
  expect_equal(fit$xbar, c(a = 2.5, b = 1.25))
  expect_equal(unname(fit$coefficients),
               cbind(0, c(0, 21 / 19), c(-4 / 7, 13 / 7)), tolerance = 1e-12)
  expect_equal(fit$intercept,
               2.75 - drop(c(2.5, 1.25) %*% fit$coefficients))
  expect_equal(unname(fit$coefficients[, 3]), unname(coef(lm(y ~ x))[-1]),
               tolerance = 1e-12)
  twice <- wlasso(x, y, weights = rep(2, 4), lambda = 2)
  expect_equal(twice$coefficients[, 1], fit$coefficients[, 2], tolerance = 1e-12)
  # A weight of 0 removes its observation.
  w0 <- wlasso(rbind(x, c(9, -9)), c(y, 40), weights = c(1, 1, 1, 1, 0),
               lambda = c(1, 0))
  expect_equal(unname(w0$coefficients), unname(fit$coefficients[, 2:3]),
               tolerance = 1e-12)
  expect_equal(coef(fit, s = 1), rbind(`(Intercept)` = fit$intercept[2],
                                       fit$coefficients[, 2, drop = FALSE]))
  expect_equal(drop(predict(fit, x, s = 0)), unname(fitted(lm(y ~ x))),
               tolerance = 1e-12)
  expect_error(coef(fit, s = 0.5), "`s` must be among the fitted levels")
  expect_error(predict(fit, x[, 1, drop = FALSE]), "`newdata` must have 2 columns")
})

test_that("wlasso agrees with glmnet on weighted data", {
  skip_if_not_installed("glmnet")
  pr <- random_problem(n = 60, p = 5, seed = 5)
  w <- runif(60, 0.2, 3)
  lam <- c(20, 8, 2, 0.5)
  fit <- wlasso(pr$x, pr$y, weights = w, lambda = lam)
  # glmnet minimises sum(w r^2) / (2 sum(w)) + lambda_g |b|_1.
  ref <- glmnet::glmnet(pr$x, pr$y, weights = w, lambda = lam / sum(w),
                        standardize = FALSE, thresh = 1e-14)
  expect_equal(unname(fit$coefficients), unname(as.matrix(ref$beta)),
               tolerance = 1e-7)
  expect_equal(unname(fit$intercept), unname(ref$a0), tolerance = 1e-7)
})

test_that("lasso functions stop with a message naming the argument", {
  G <- diag(2)
  cases <- list(
    list(quote(lasso_path("a", 1)), "`G` must be a numeric matrix"),
    list(quote(lasso_path(matrix(1, 2, 3), 1:2)), "`G` must be square, not 2 x 3"),
    list(quote(lasso_path(matrix(c(1, 2, 0, 1), 2), 1:2)), "`G` must be symmetric"),
    list(quote(lasso_path(matrix(c(1, NA, NA, 1), 2), 1:2)), "`G` must not contain missing"),
    list(quote(lasso_path(diag(c(1, Inf)), 1:2)), "`G` must contain only finite"),
    list(quote(lasso_path(matrix(c(1, -Inf, -Inf, 1), 2), 1:2)), "`G` must contain only finite"),
    list(quote(lasso_solve(matrix(c(1, NaN, NaN, 1), 2), 1:2, 0)), "`G` must not contain missing"),
    list(quote(lasso_path(matrix(numeric(0), 0, 0), numeric(0))), "`G` must have at least one column"),
    list(quote(lasso_path(G, 1:3)), "`c` must have length 2, not 3"),
    list(quote(lasso_path(G, c(1, NaN))), "`c` must not contain missing"),
    list(quote(lasso_path(G, 1:2, max_steps = 0)), "`max_steps` must be a whole number"),
    list(quote(lasso_solve(G, 1:2, -1)), "`lambda` must be a non-empty vector of non-negative"),
    list(quote(lasso_solve(G, 1:2, Inf)), "`lambda` must be a non-empty vector of non-negative"),
    list(quote(lasso_solve(G, 1:2, numeric(0))), "`lambda` must be a non-empty"),
    list(quote(lasso_solve(G, c("a", "b"), 1)), "`c` must be a numeric vector"),
    list(quote(coef(lasso_path(G, 1:2), s = -1)), "`s` must be a non-empty vector"),
    list(quote(wlasso(matrix(1:4, 2), 1:3, lambda = 1)), "`y` must have length 2, not 3"),
    list(quote(wlasso(matrix(1:2, 1), 1, lambda = 1)), "`x` must have at least 2 rows"),
    list(quote(wlasso(matrix(c(1, NA, 3, 4), 2), 1:2, lambda = 1)), "`x` must not contain missing"),
    list(quote(wlasso(matrix(1:4, 2), 1:2, weights = c(1, -1), lambda = 1)), "`weights` must not be negative"),
    list(quote(wlasso(matrix(1:4, 2), 1:2, weights = c(0, 0), lambda = 1)), "`weights` must have a positive sum"),
    list(quote(wlasso(matrix(1:4, 2), 1:2, lambda = -0.5)), "`lambda` must be a non-empty vector")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE,
                                 info = deparse(cs[[1]]))
})

test_that("every form of a symmetric G gives the same solution", {
  # Exactly symmetric double matrices take a short way through the checks;
  # integer storage, one-sided names, symmetry only to rounding and sums
  # that overflow take the full checks.  The solutions must not differ.
  set.seed(5)
  Z <- matrix(rnorm(40), 10, 4)
  G <- crossprod(Z)
  cc <- drop(crossprod(Z, rnorm(10)))
  lam <- c(0.5, 0.1, 0)
  ref <- unname(lasso_solve(G, cc, lam))
  named <- G
  colnames(named) <- paste0("v", 1:4)
  near <- G
  near[1, 2] <- G[1, 2] * (1 + 1e-14)
  for (form in list(named, near, round(G * 100) / 100))
    expect_equal(unname(lasso_solve(form, cc, lam)), ref,
                 tolerance = if (identical(form, named)) 0 else 1e-3)
  Gi <- matrix(c(4L, 1L, 1L, 3L), 2)
  expect_identical(lasso_solve(Gi, c(1, 2), 0.5), lasso_solve(Gi + 0, c(1, 2), 0.5))
  # Elements near the largest double: their sum overflows, the checks pass.
  big <- diag(c(1.5e308, 1.5e308))
  expect_equal(unname(lasso_solve(big, c(1.5e308, 0), 0)), matrix(c(1, 0)))
})

test_that("a G that is not positive definite on the active set is reported", {
  bad <- matrix(c(1, 2, 2, 1), 2)  # indefinite: eigenvalues 3 and -1
  expect_error(lasso_path(bad, c(1, 1.5)), "not positive definite on the active set")
  expect_error(lasso_solve(bad, c(1, 1.5), 0), "add a small ridge")
  # At a level where only the positive diagonal is active it is fine.
  expect_equal(unname(lasso_solve(bad, c(1, 1.5), 1.2)), cbind(c(0, 0.3)))
  # A negative diagonal entry breaks the first factor.
  expect_error(lasso_solve(diag(c(1, -1)), c(0.5, 2), 0), "not positive definite")
})

test_that("variables that reach the level together all enter", {
  # Two correlations tie at the start; the second enters with a step of 0.
  expect_equal(unname(lasso_solve(diag(2), c(1, 1), 0.5)), cbind(c(0.5, 0.5)))
  path <- lasso_path(diag(2), c(1, 1))
  expect_equal(path$lambda, c(1, 1, 0))
  expect_identical(path$event, c(1L, 2L, 0L))
  expect_equal(unname(coef(path, s = 0.25)), cbind(c(0.75, 0.75)))
  # A tie further down the path, with opposite signs.
  expect_equal(unname(lasso_solve(diag(3), c(2, -1, 1), 0.5)), cbind(c(1.5, -0.5, 0.5)))
  # Centred, the columns of diag(3) give c = (-1, 0, 1): variables 1 and 3
  # tie with opposite signs.
  fit <- expect_silent(wlasso(diag(3), 1:3, lambda = 0.5))
  expect_equal(unname(drop(coef(fit))), c(2, -0.5, 0, 0.5))
})

test_that("print and plot of a path", {
  path <- lasso_path(G3, c3)
  out <- capture.output(print(path))
  expect_match(out[1], "Lasso path of 3 variables: 6 breakpoints")
  expect_true(any(grepl("-V1", out, fixed = TRUE)))
  expect_true(any(grepl("end", out, fixed = TRUE)))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(path), path)
  expect_output(print(wlasso(cbind(1:4, c(0, 1, 1, 3)), c(1, 3, 2, 5), lambda = 0.1)),
                "Weighted lasso of 2 predictors on 4 observations")
})

test_that("wlasso at several levels gives what each level gives alone", {
  pr <- random_problem(n = 60, p = 5, seed = 13)
  w <- runif(60, 0.2, 3)
  lam <- c(20, 8, 2, 0.5, 0)
  all <- wlasso(pr$x, pr$y, weights = w, lambda = lam)
  for (k in seq_along(lam)) {
    one <- wlasso(pr$x, pr$y, weights = w, lambda = lam[k])
    expect_identical(all$coefficients[, k], one$coefficients[, 1])
    expect_identical(all$intercept[[k]], one$intercept[[1]])
  }
})

# Soft thresholding: the lasso solution for a diagonal G.
soft <- function(d, c, lambda) sign(c) * pmax(abs(c) - lambda, 0) / d

test_that("the lasso functions are equivariant under scaling of G, c and the data", {
  # With G and c scaled by a and b, the solution at level lambda * b is the
  # original one times b / a, and the path's levels scale by b.
  lam <- c(2.5, 1, 0.5, 0.2, 0)
  B0 <- lasso_solve(G3, c3, lam)
  path0 <- lasso_path(G3, c3)
  d <- c(4, 1, 0.25)
  cd <- c(1, -0.5, 3)
  scales <- expand.grid(a = 10^c(-100, -16, 0, 16, 100), b = 10^c(-100, -16, 0, 100))
  for (i in seq_len(nrow(scales))) {
    a <- scales$a[i]; b <- scales$b[i]
    info <- sprintf("a = %g, b = %g", a, b)
    B <- expect_silent(lasso_solve(G3 * a, c3 * b, lam * b))
    expect_equal(unname(B) * (a / b), unname(B0), tolerance = 1e-12, info = info)
    path <- expect_silent(lasso_path(G3 * a, c3 * b))
    expect_identical(path$event, path0$event, info = info)
    expect_equal(path$lambda / b, path0$lambda, tolerance = 1e-12, info = info)
    expect_equal(path$beta * (a / b), path0$beta, tolerance = 1e-12, info = info)
    expect_equal(unname(coef(path, s = lam * b)) * (a / b), unname(B0), tolerance = 1e-12,
                 info = info)
    # Diagonal G: soft thresholding, and the optimality conditions.
    Bd <- lasso_solve(diag(d * a), cd * b, lam * b)
    for (k in seq_along(lam)) {
      expect_equal(unname(Bd[, k]), soft(d * a, cd * b, lam[k] * b),
                   tolerance = 1e-12, info = info)
      expect_lt(kkt_gap(G3 * a, c3 * b, B[, k], lam[k] * b), 1e-12 * b)
    }
  }
  # The worst case of a tolerance of absolute size: a problem of size 1e-16.
  expect_equal(unname(lasso_solve(diag(2) * 1e-16, c(1, 0.5) * 1e-16, 0)),
               cbind(c(1, 0.5)), tolerance = 1e-14)
  # wlasso: x scaled by a and y by b give coefficients times b / a at the
  # level times a b, intercepts and predictions times b.
  x <- cbind(a = c(1, 2, 3, 4, 6), b = c(0, 1, 1, 3, 2), c = c(2, 0, 1, 1, 5))
  y <- c(1, 3, 2, 5, 4)
  w <- c(1, 2, 0.5, 1, 1.5)
  lam <- c(7, 2, 0.5, 0)
  f0 <- wlasso(x, y, weights = w, lambda = lam)
  for (a in 10^c(-100, -8, 0, 8, 100)) for (b in 10^c(-100, 0, 100)) {
    f <- expect_silent(wlasso(x * a, y * b, weights = w, lambda = lam * a * b))
    info <- sprintf("a = %g, b = %g", a, b)
    expect_equal(unname(f$coefficients) * (a / b), unname(f0$coefficients),
                 tolerance = 1e-12, info = info)
    expect_equal(unname(f$intercept) / b, unname(f0$intercept), tolerance = 1e-12,
                 info = info)
    expect_equal(unname(predict(f, x * a)) / b, unname(predict(f0, x)),
                 tolerance = 1e-12, info = info)
  }
  # Weights scaled by a act as levels divided by a.
  expect_equal(unname(wlasso(x, y, weights = w * 1e-90, lambda = lam * 1e-90)$coefficients),
               unname(f0$coefficients), tolerance = 1e-12)
})

test_that("the symmetry check is relative to the size of G", {
  bump <- matrix(0, 3, 3); bump[1, 3] <- 1
  for (a in 10^c(-100, 0, 100)) {
    expect_error(lasso_solve(G3 * a + bump * a * 1e-6, c3, 1), "`G` must be symmetric")
    # Rounding-size asymmetry is taken as the lower triangle.
    G <- G3 * a + bump * a * 1e-13
    expect_equal(lasso_solve(G, c3 * a, c(1, 0) * a), lasso_solve(G3 * a, c3 * a, c(1, 0) * a),
                 tolerance = 0)
  }
})

test_that("a G without a positive diagonal is reported unless nothing enters", {
  expect_error(lasso_solve(matrix(0, 2, 2), c(1, 1), 0.5), "not positive definite")
  expect_equal(unname(lasso_solve(matrix(0, 2, 2), c(1, 1), 1)), cbind(c(0, 0)))
  expect_equal(unname(lasso_solve(diag(c(2, 0)), c(1, 0), c(0.5, 0))),
               cbind(c(0.25, 0), c(0.5, 0)))
  expect_equal(unname(lasso_solve(diag(2), c(0, 0), 0)), cbind(c(0, 0)))
})

test_that("a path longer than the room set aside grows it", {
  path <- lasso_path(G3, c3, max_steps = 1e9)
  expect_identical(path$event, lasso_path(G3, c3)$event)
})

test_that("wlasso needs a name for every column, each once", {
  x <- cbind(1:5, c(0, 1, 1, 3, 2), c(2, 0, 1, 1, 5))
  y <- c(1, 3, 2, 5, 4)
  cases <- list(
    list(c("a", "b", "a"), "`x` has more than one column named `a`"),
    list(c("a", "a", "a"), "`x` has more than one column named `a`"),
    list(c("a", "", "c"), "`x` has columns without a name (column 2)"),
    list(c(NA, "b", ""), "`x` has columns without a name (columns 1, 3)"))
  for (cs in cases) {
    colnames(x) <- cs[[1]]
    expect_error(wlasso(x, y, lambda = 1), cs[[2]], fixed = TRUE, info = toString(cs[[1]]))
  }
  colnames(x) <- NULL
  fit <- wlasso(x, y, lambda = c(1, 0))
  expect_identical(rownames(fit$coefficients), c("x1", "x2", "x3"))
  colnames(x) <- c("a", "b", "c")
  fit <- wlasso(x, y, lambda = c(1, 0))
  expect_equal(predict(fit, x[, 3:1]), predict(fit, x))
  expect_error(predict(fit, cbind(x, a = 0)), "`newdata` has more than one column named `a`",
               fixed = TRUE)
})

test_that("the methods of paths and weighted fits reject arguments they do not take", {
  path <- lasso_path(G3, c3)
  fit <- wlasso(cbind(a = 1:4, b = c(0, 1, 1, 3)), c(1, 3, 2, 5), lambda = c(1, 0))
  pdf(NULL)
  on.exit(dev.off())
  cases <- list(
    list(quote(coef(path, lambda = 1)), "coef.lasso_path: unknown argument `lambda`; coef.lasso_path takes `s`"),
    list(quote(coef(path, 1, 2)), "coef.lasso_path: unknown argument (unnamed)"),
    list(quote(print(path, foo = 1)), "print.lasso_path: unknown argument `foo`"),
    list(quote(plot(path, foo = 1, lwd = 2)), "plot.lasso_path: unknown argument `foo`"),
    list(quote(plot(path, NULL, TRUE, 0.8, 3)), "plot.lasso_path: unknown argument (unnamed)"),
    list(quote(plot(path, labels = NA)), "`labels` must be TRUE or FALSE"),
    list(quote(coef(fit, lambda = 1)), "coef.wlasso: unknown argument `lambda`; coef.wlasso takes `s`"),
    list(quote(predict(fit, fit$xbar, s = 1, type = "link")), "predict.wlasso: unknown argument `type`"),
    list(quote(print(fit, digits = 3)), "print.wlasso: unknown argument `digits`"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE,
                                 info = deparse(cs[[1]]))
  # New predictors are `newdata` everywhere; glmnet's `newx` is still
  # taken, with a warning.
  expect_warning(old <- predict(fit, newx = fit$xbar), "`newx` is deprecated")
  expect_identical(old, predict(fit, newdata = fit$xbar))
})

test_that("plot of a path takes graphical parameters and leaves the margins as they were", {
  path <- lasso_path(G3, c3)
  dimnames(path$beta)[[1]] <- c("a long variable name", "b", "c")
  pdf(NULL)
  on.exit(dev.off())
  mar <- par("mar")
  expect_identical(plot(path, lwd = 2, lty = 1:3, col = c("red", "blue", "black"),
                        main = "Path", xlab = "lambda", las = 1, cex = 0.9), path)
  expect_identical(par("mar"), mar)
  expect_silent(plot(path, labels = FALSE, xlim = c(3, 0.5)))
})

test_that("path labels are moved apart only where they would overlap", {
  spread <- sparseindex:::spread_labels
  cases <- list(
    list(y = c(0, 0.01, 0.02, 3, -2), gap = 0.1, want = c(-0.09, 0.01, 0.11, 3, -2)),
    list(y = c(3, 1, 2), gap = 0.5, want = c(3, 1, 2)),
    list(y = c(0, 0), gap = 1, want = c(-0.5, 0.5)),
    # Two blocks that meet once spread merge into one.
    list(y = c(0, 0, 1.1, 1.1), gap = 1, want = c(-0.95, 0.05, 1.05, 2.05)),
    list(y = 5, gap = 1, want = 5))
  for (cs in cases) {
    z <- spread(cs$y, cs$gap)
    expect_equal(z, cs$want, tolerance = 1e-12, info = toString(cs$y))
    expect_true(all(diff(sort(z)) >= cs$gap - 1e-12))
  }
})
