# Bad input to the user functions: wrong types, missing values, mismatched
# dimensions, empty data, constant predictors and bandwidths too small for
# the data.  Each case is a call, the condition it must signal (an error of
# class "sparseindex_error", or a warning while the call returns) and a part
# of its message, which names the argument or says what to change.  No call
# may change an object of its caller.

bad_input_env <- function() {
  env <- new.env()
  local({
    set.seed(7)
    n <- 30
    x <- matrix(rnorm(n * 3), n, 3, dimnames = list(NULL, paste0("x", 1:3)))
    y <- sin(drop(x %*% c(1, 1, 0)) / sqrt(2)) + 0.1 * rnorm(n)
    x1 <- x[, 1]
    xna <- replace(x, 5, NA)
    xconst <- replace(x, cbind(1:n, 2), 1.5)
    ones <- matrix(1, n, 3)
    df <- data.frame(y = y, x)
    G <- crossprod(x)
    cc <- drop(crossprod(x, y))
    fit <- sindex(x, y, method = "sim")
    ffit <- sindex(y ~ ., data = df, method = "sim")
    wfit <- wlasso(x, y, lambda = c(1, 0.1))
    cvfit <- suppressWarnings(cv.sindex(x, y, method = "sim", h_mult = c(1, 2),
                                        progress = FALSE))
  }, envir = env)
  env
}

# The error of a call, or NULL, and the warnings it gave while it ran on.
conditions_of <- function(call, env) {
  warnings <- list()
  error <- tryCatch(withCallingHandlers(
    { eval(call, env); NULL },
    warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    }), error = identity)
  list(error = error, warnings = warnings)
}

test_that("bad input gives a classed error or a warning naming what to change, and changes nothing", {
  env <- bad_input_env()
  snapshot <- function() {
    objs <- as.list(env, all.names = TRUE)
    objs[order(names(objs))]
  }
  before <- snapshot()
  E <- "sparseindex_error"
  W <- "warning"
  cases <- list(
    # sindex
    list(quote(sindex(x, factor(y))), E, "`y` must be a numeric vector"),
    list(quote(sindex(as.data.frame(ifelse(x > 0, "a", "b")), y)), E, "`x` must be a numeric matrix"),
    list(quote(sindex(xna, y)), E, "`x` must not contain missing values"),
    list(quote(sindex(x, y, init = c(1, NA, 0))), E, "`init` must not contain missing values"),
    list(quote(sindex(x, y[-1])), E, "`y` must have length 30, not 29"),
    list(quote(sindex(x, y, init = 1:2)), E, "`init` must have length 3, not 2"),
    list(quote(sindex(x[0, ], y[0])), E, "`x` must have at least 3 rows, not 0"),
    list(quote(sindex(y ~ ., data = df[0, ])), E, "`x` must have at least 3 rows, not 0"),
    list(quote(sindex(xconst, y)), E, "predictor `x2` has zero variance"),
    list(quote(sindex(`colnames<-`(xconst, c("a", "", "c")), y)), E, "`x` has columns without a name (column 2)"),
    list(quote(sindex(ones, y, standardize = FALSE)), E, "every column of `x` is constant"),
    list(quote(sindex(x, rep(2, 30))), E, "`y` is constant"),
    list(quote(sindex(x, y, h = 1e-4)), E, "increase `h`"),
    list(quote(sindex(x, y, h = 1e-3)), E, "increase `h`"),
    list(quote(sindex(x, y, h = 1e-3, method = "smave")), E, "increase `h`"),
    list(quote(sindex(x, y, method = "lasso")), E, "`method` must be one of"),
    list(quote(sindex(x, y * 1e-300)), E, "outside [1e-300, 1e300]; rescale `y`"),
    list(quote(sindex(x * 1e200, y, standardize = FALSE)), E, "rescale `x` or use `standardize = TRUE`"),
    list(quote(sindex(x, y, maxit = 1e10)), E, "`maxit` must be a whole number of at least 1 and at most 2147483647"),
    # cv.sindex
    list(quote(cv.sindex(x, as.character(y))), E, "`y` must be a numeric vector"),
    list(quote(cv.sindex(x, replace(y, 2, NA))), E, "`y` must not contain missing values"),
    list(quote(cv.sindex(x, y, foldid = 1:2)), E, "`foldid` must be a vector of 30 whole numbers"),
    list(quote(cv.sindex(x[0, ], y[0])), E, "`x` must have at least 3 rows, not 0"),
    list(quote(cv.sindex(x, y, h = numeric(0))), E, "`h` must be a non-empty vector"),
    list(quote(cv.sindex(xconst, y)), E, "predictor `x2` has zero variance"),
    list(quote(cv.sindex(x, y, method = "sim", h = 1e-4)), E, "increase `h`"),
    list(quote(cv.sindex(x, y, method = "mave")), E, "`method` must be one of \"plix\", \"smave\", \"sim\""),
    list(quote(cv.sindex(x, y, h = 1, maxit = 0)), E, "`maxit` must be a whole number of at least 1"),
    list(quote(cv.sindex(x, y, h = 1, init = c(0, 0, 0))), E, "`init` must not be all zero"),
    list(quote(cv.sindex(x, y, h = 1, init = 1:2)), E, "`init` must have length 3, not 2"),
    list(quote(cv.sindex(x, y, h = 1, standardize = "yes")), E, "`standardize` must be TRUE or FALSE"),
    # predict, coef and plot methods
    list(quote(predict(fit, "a")), E, "`newdata` must be a numeric matrix or data frame"),
    list(quote(predict(fit, x[, 1:2])), E, "`newdata` must have the 3 predictors of the fit, not 2"),
    list(quote(predict(fit, `colnames<-`(x, c("x1", "x2", "z")))), E, "`newdata` lacks the predictor `x3`"),
    list(quote(predict(fit, replace(x, 1, Inf))), E, "`newdata` must contain only finite values"),
    list(quote(predict(fit, x, type = "link")), E, "`type` must be one of \"response\", \"index\", \"slope\""),
    list(quote(predict(ffit, x)), E, "`newdata` must be a data frame for a model fitted by formula"),
    list(quote(predict(cvfit, x, s = "best")), E, "`s` must be one of \"min\", \"1se\""),
    list(quote(coef(cvfit, s = 3)), E, "`s` must be \"min\", \"1se\" or one penalty fraction"),
    list(quote(plot(cvfit, type = "3d")), E, "`type` must be one of \"curves\", \"image\""),
    list(quote(predict(wfit, x[, 1:2])), E, "`newdata` must have 3 columns, not 2"),
    list(quote(predict(wfit, xna)), E, "`newdata` must not contain missing values"),
    list(quote(predict(wfit, x, s = 0.5)), E, "`s` must be among the fitted levels"),
    list(quote(coef(lasso_path(G, cc), s = NA)), E, "`s` must be a non-empty vector"),
    # lasso_path, lasso_solve
    list(quote(lasso_path("G", cc)), E, "`G` must be a numeric matrix"),
    list(quote(lasso_path(G, c(1, NA, 1))), E, "`c` must not contain missing values"),
    list(quote(lasso_path(G[1:2, ], cc)), E, "`G` must be square, not 2 x 3"),
    list(quote(lasso_path(G, cc[1:2])), E, "`c` must have length 3, not 2"),
    list(quote(lasso_path(G[0, 0], cc[0])), E, "`G` must have at least one column"),
    list(quote(lasso_path(matrix(0, 3, 3), cc)), E, "`G` is not positive definite on the active set"),
    list(quote(lasso_path(G, cc, max_steps = 2^31)), E, "`max_steps` must be a whole number of at least 1 and at most"),
    list(quote(lasso_solve(G, cc, "1")), E, "`lambda` must be a non-empty vector of non-negative"),
    list(quote(lasso_solve(G, cc, c(1, NA))), E, "`lambda` must be a non-empty vector of non-negative"),
    list(quote(lasso_solve(G, cc, numeric(0))), E, "`lambda` must be a non-empty vector"),
    list(quote(lasso_solve(G + upper.tri(G), cc, 1)), E, "`G` must be symmetric"),
    # wlasso
    list(quote(wlasso(x, "y", lambda = 1)), E, "`y` must be a numeric vector"),
    list(quote(wlasso(x, y, weights = c(NA, rep(1, 29)), lambda = 1)), E, "`weights` must not contain missing values"),
    list(quote(wlasso(x, y, weights = 1:3, lambda = 1)), E, "`weights` must have length 30, not 3"),
    list(quote(wlasso(x[0, ], y[0], lambda = 1)), E, "`x` must have at least 2 rows, not 0"),
    list(quote(wlasso(x, y, weights = rep(0, 30), lambda = 1)), E, "`weights` must have a positive sum"),
    # opg
    list(quote(opg(x, y > 0)), E, "`y` must be a numeric vector"),
    list(quote(opg(xna, y)), E, "`x` must not contain missing values"),
    list(quote(opg(x, y[-1])), E, "`y` must have length 30, not 29"),
    list(quote(opg(x[0, ], y[0])), E, "`x` must have at least 3 rows, not 0"),
    list(quote(opg(ones, y)), E, "`x` has no spread"),
    list(quote(opg(x, y, h = 1e-5)), E, "increase `h`"),
    list(quote(opg(x, y, lambda = 1e10)), E, "lower `lambda`"),
    # kernel_regression
    list(quote(kernel_regression("x", y, h = 1)), E, "`x` must be a numeric matrix"),
    list(quote(kernel_regression(x, y, newdata = xna, h = 1)), E, "`newdata` must not contain missing values"),
    list(quote(kernel_regression(x, y, newdata = x[, 1:2], h = 1)), E, "`newdata` must have 3 columns (as `x`), not 2"),
    list(quote(kernel_regression(x[0, ], y[0], h = 1)), E, "`x` must have at least 1 row, not 0"),
    list(quote(kernel_regression(x, y, h = c(1, 2))), E, "`h` must be a single positive finite number"),
    list(quote(kernel_regression(x, y, newdata = x + 10, h = 0.05)), W, "increase `h`"),
    # local_linear
    list(quote(local_linear(x, y, h = 1)), E, "`x` must be a numeric vector"),
    list(quote(local_linear(x1, replace(y, 1, NA), h = 1)), E, "`y` must not contain missing values"),
    list(quote(local_linear(x1, y[-1], h = 1)), E, "`y` must have length 30, not 29"),
    list(quote(local_linear(numeric(0), numeric(0), h = 1)), E, "`x` must have at least 2 values, not 0"),
    list(quote(local_linear(x1, y, h = 1, weights = -y)), E, "`weights` must not be negative"),
    list(quote(local_linear(rep(1, 30), y, h = 1)), W, "the local fit has no spread"),
    list(quote(local_linear(x1, y, h = 1e-5)), W, "increase `h`")
  )
  for (cs in cases) {
    info <- deparse1(cs[[1]])
    got <- conditions_of(cs[[1]], env)
    cond <- if (cs[[2]] == W) got$warnings[[1L]] else got$error
    if (cs[[2]] == W) expect_null(got$error, info = info)
    expect_true(inherits(cond, cs[[2]]), info = info)
    expect_match(if (is.null(cond)) "" else conditionMessage(cond), cs[[3]],
                 fixed = TRUE, info = info)
    expect_identical(snapshot(), before, info = info)
  }
})

test_that("predictors of tiny or huge magnitude are standardised like any others", {
  env <- bad_input_env()
  ref <- sindex(env$x, env$y, method = "sim")
  for (s in c(1e-300, 1e300)) {
    fit <- sindex(env$x * s, env$y, method = "sim")
    expect_equal(fit$start, ref$start, info = s)
    expect_equal(fit$x, ref$x, info = s)
    expect_equal(coef(fit), coef(ref), info = s)
  }
})

test_that("a start direction of tiny or huge numbers is taken as its direction", {
  env <- bad_input_env()
  ref <- sindex(env$x, env$y, method = "sim", init = c(1, 2, 0))
  for (s in c(1e-300, 1e300)) {
    fit <- sindex(env$x, env$y, method = "sim", init = s * c(1, 2, 0))
    expect_equal(fit$start, ref$start, info = s)
    expect_equal(coef(fit), coef(ref), info = s)
  }
})
