# Prediction from fitted single-index models, with the uncertainty of the link.

#' Predict from a single-index model
#'
#' Evaluates the fitted model at new predictors: the index
#' \eqn{u = x_{std}\beta}{u = x_std beta} (new predictors standardised with
#' the centres and scales of the fit), the link at the index, or its slope.
#'
#' The link at a new index value is the local linear Gaussian-kernel
#' smoother of the training response on the training index with the
#' bandwidth of the fit ([local_linear()]). Inside the range of the training
#' index each point gets its own local line; beyond it the curve continues
#' along the local line fitted at the nearer end of the range, so
#' predictions grow linearly and the slope is the end slope.
#'
#' @param object a fitted `"sindex"` object.
#' @param newdata new predictors: a data frame with the variables of the
#'   formula for a formula fit; a matrix (or data frame) with the columns of
#'   `x` for a matrix fit (a vector is one row). Columns are matched by name
#'   when `newdata` shares any column name with the fit, and then every
#'   predictor of the fit must be there; otherwise they are taken in order.
#'   Omitted: the training data.
#' @param type `"response"` for the fitted link \eqn{\hat g(u)}{g(u)},
#'   `"index"` for \eqn{u}, `"slope"` for \eqn{\hat g'(u)}{g'(u)}.
#' @param ... unused.
#' @return A numeric vector, one value per row of `newdata`; rows with
#'   missing predictors give `NA`.
#' @seealso [sindex()], [local_linear()]
#' @examples
#' fit <- sindex(y ~ ., data = sindex_sim)
#' predict(fit, newdata = sindex_sim[1:5, ])
#' predict(fit, newdata = sindex_sim[1:5, ], type = "index")
#' @export
predict.sindex <- function(object, newdata, type = c("response", "index", "slope"),
                           ...) {
  type <- check_choice(type, c("response", "index", "slope"), "type")
  if (missing(newdata) || is.null(newdata))
    return(stats::napredict(object$na.action, switch(type,
      response = object$fitted.values, index = object$index,
      slope = stats::setNames(object$slope, names(object$index)))))
  x <- new_predictors(object, newdata)
  ok <- stats::complete.cases(x)
  if (!all(is.finite(x[ok, ])))
    stop_arg("`newdata` must contain only finite values")
  u <- rep(NA_real_, nrow(x))
  xs <- sweep(sweep(x[ok, , drop = FALSE], 2L, object$center), 2L, object$scale, "/")
  u[ok] <- drop(xs %*% object$beta)
  out <- u
  if (type != "index") {
    n <- length(object$y)
    link <- loclin_eval(object$index, object$y, object$h, rep(1, n), u[ok],
                        extrapolate = TRUE)
    out[ok] <- if (type == "response") link$level else link$slope
    if (!all(is.finite(out[ok])))
      warning("predict: the local fit has no spread at ",
              sum(!is.finite(out[ok])), " new points (value not finite); ",
              "refit with a larger `h`", call. = FALSE)
  }
  stats::setNames(out, rownames(x))
}

# The predictor matrix of new data, with the columns of the fit.
new_predictors <- function(object, newdata) {
  vnames <- names(object$coefficients)
  p <- length(vnames)
  if (!is.null(object$terms)) {
    if (!is.data.frame(newdata) && !is.list(newdata))
      stop_arg("`newdata` must be a data frame for a model fitted by formula")
    tt <- delete.response(object$terms)
    mf <- model.frame(tt, newdata, na.action = na.pass, xlev = object$xlevels)
    x <- model_x(tt, mf, object$contrasts)
    if (ncol(x) != p)
      stop_arg("`newdata` must have the ", p, " predictors of the fit, not ", ncol(x))
    storage.mode(x) <- "double"
    return(x)
  }
  check_newx(newdata, vnames, "newdata",
             paste("the", p, "predictors of the fit"))
}

# Pointwise uncertainty of the fitted link at index values t, conditional on
# the fitted direction: a data frame with t, fit, se, lower and upper at the
# given confidence level.  (Placeholder: the standard errors are filled in by
# the local linear smoother's variance.)
link_band <- function(object, t, level = 0.95) {
  fit <- loclin_eval(object$index, object$y, object$h, rep(1, length(object$y)),
                     t, extrapolate = TRUE)$level
  se <- rep(NA_real_, length(t))
  z <- stats::qnorm(1 - (1 - level) / 2)
  data.frame(t = t, fit = fit, se = se, lower = fit - z * se, upper = fit + z * se)
}
