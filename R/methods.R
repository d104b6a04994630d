# Methods for fitted single-index models.

method_label <- function(method)
  switch(method, plix = "penalised (plix)", smave = "sparse MAVE (smave)",
         sim = "least squares (sim)")

penalty_label <- function(object, digits = 4L) {
  if (object$method == "sim") return("none")
  level <- if (object$method == "smave") object$lambda else object$tau
  paste0(format(object$penalty, digits = digits), " of the zeroing level (",
         if (object$method == "smave") "lambda" else "tau", " = ",
         format(level, digits = digits), ")")
}

#' Print a fitted single-index model
#'
#' @param x a fitted `"sindex"` object.
#' @param digits number of significant digits.
#' @param ... unused.
#' @return `x`, invisibly.
#' @seealso [sindex()], [summary.sindex()]
#' @examples
#' print(sindex(y ~ ., data = sindex_sim))
#' @export
print.sindex <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Single-index model, ", method_label(x$method), ", n = ", x$nobs,
      ", p = ", length(x$coefficients), "\n", sep = "")
  cat("Direction (original scale, unit length):\n")
  print(x$coefficients, digits = digits)
  cat("\nBandwidth h = ", format(x$h, digits = digits), "; penalty ",
      penalty_label(x, digits), "\n", sep = "")
  cat(x$iterations, " iteration", if (x$iterations != 1L) "s",
      if (x$converged) ", converged" else ", NOT converged", "\n", sep = "")
  invisible(x)
}

#' Summarise a fitted single-index model
#'
#' @param object a fitted `"sindex"` object.
#' @param x a `"summary.sindex"` object.
#' @param digits number of significant digits.
#' @param ... unused.
#' @return `summary` returns an object of class `"summary.sindex"`, a list
#'   with `call`, `method`, `coefficients` (a matrix of the direction on the
#'   original and on the standardised scale), `selected` (names of the
#'   nonzero coefficients), `h`, `penalty`, `lambda`, `tau`, `penalty_max`,
#'   `iterations`, `converged`, `change`, `tol`, `nobs`, `rss`, `sigma` (the
#'   residual standard error \eqn{\sqrt{RSS/n}}{sqrt(RSS / n)}), `r.squared`
#'   (\eqn{1 - RSS/TSS}) and `residuals` (their five-number summary). The
#'   print method shows them and returns its argument invisibly.
#' @seealso [sindex()]
#' @examples
#' summary(sindex(y ~ ., data = sindex_sim))
#' @export
summary.sindex <- function(object, ...) {
  co <- cbind(coefficient = object$coefficients, standardized = object$beta)
  tss <- sum((object$y - mean(object$y))^2)
  r <- object$residuals
  structure(list(
    call = object$call, method = object$method, coefficients = co,
    selected = names(object$coefficients)[object$coefficients != 0],
    h = object$h, penalty = object$penalty, lambda = object$lambda,
    tau = object$tau, penalty_max = object$penalty_max,
    iterations = object$iterations, converged = object$converged,
    change = object$change, tol = object$tol, nobs = object$nobs,
    rss = object$rss, sigma = sqrt(object$rss / object$nobs),
    r.squared = 1 - object$rss / tss,
    residuals = stats::setNames(stats::quantile(r, names = FALSE),
                                c("Min", "1Q", "Median", "3Q", "Max"))),
    class = "summary.sindex")
}

#' @rdname summary.sindex
#' @export
print.summary.sindex <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Single-index model, ", method_label(x$method), ", n = ", x$nobs,
      "\n\nResiduals:\n", sep = "")
  print(x$residuals, digits = digits)
  cat("\nDirection (unit length; standardized = on the standardised predictors):\n")
  print(x$coefficients, digits = digits)
  p <- nrow(x$coefficients)
  cat("\nSelected variables (", length(x$selected), " of ", p, "): ",
      if (length(x$selected)) toString(x$selected) else "none", "\n", sep = "")
  cat("Bandwidth h = ", format(x$h, digits = digits), "\n", sep = "")
  cat("Penalty: ", penalty_label(x, digits), "\n", sep = "")
  cat("Iterations: ", x$iterations, if (x$converged) " (converged, " else
        " (NOT converged, ", "last change ", format(x$change, digits = 3L),
      ", tol ", format(x$tol, digits = 3L), ")\n", sep = "")
  cat("Residual standard error sqrt(RSS/n): ", format(x$sigma, digits = digits),
      " (RSS ", format(x$rss, digits = digits), "); R-squared ",
      format(x$r.squared, digits = digits), "\n", sep = "")
  invisible(x)
}

#' Coefficients, fitted values and residuals of a single-index model
#'
#' `coef` gives the direction on the original scale of the predictors (unit
#' length, largest absolute value positive, named); with
#' `standardized = TRUE` the direction on the standardised scale, which is
#' the one that multiplies the standardised predictors into the index.
#' `fitted` gives the fitted link at the training index, `residuals` the
#' response minus the fitted values. A formula fit with
#' `na.action = na.exclude` pads both (and [predict.sindex()] without
#' `newdata`) with `NA` at the excluded observations.
#'
#' @param object a fitted `"sindex"` object.
#' @param standardized logical: the direction on the standardised scale?
#' @param ... unused.
#' @return A named numeric vector.
#' @seealso [sindex()], [predict.sindex()]
#' @examples
#' fit <- sindex(y ~ ., data = sindex_sim)
#' coef(fit)
#' all.equal(fitted(fit) + residuals(fit), sindex_sim$y, check.attributes = FALSE)
#' @export
coef.sindex <- function(object, standardized = FALSE, ...) {
  if (isTRUE(standardized)) object$beta else object$coefficients
}

#' @rdname coef.sindex
#' @export
fitted.sindex <- function(object, ...)
  stats::napredict(object$na.action, object$fitted.values)

#' @rdname coef.sindex
#' @export
residuals.sindex <- function(object, ...)
  stats::naresid(object$na.action, object$residuals)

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

#' Plot a fitted single-index model
#'
#' Panel 1 shows the response against the fitted index with the fitted link
#' (the local linear smoother); panel 2 the coefficients of the direction on
#' the original scale, selected variables filled, zero ones open. Both
#' panels side by side unless the device already has a multi-panel layout.
#'
#' @param x a fitted `"sindex"` object.
#' @param which the panels to draw: 1 (link), 2 (coefficients) or both.
#' @param ... graphical parameters passed to the first panel's [plot()].
#' @return `x`, invisibly.
#' @seealso [sindex()]
#' @examples
#' fit <- sindex(y ~ ., data = sindex_sim)
#' plot(fit)
#' plot(fit, which = 1)
#' @export
plot.sindex <- function(x, which = c(1L, 2L), ...) {
  if (!is.numeric(which) || length(which) < 1L || anyNA(which) ||
      !all(which %in% 1:2))
    stop_arg("`which` must be a subset of 1:2")
  which <- sort(unique(as.integer(which)))
  if (length(which) == 2L && all(par("mfrow") == c(1L, 1L))) {
    op <- par(mfrow = c(1L, 2L))
    on.exit(par(op), add = TRUE)
  }
  if (1L %in% which) {
    u <- x$index
    grid <- seq(min(u), max(u), length.out = 201L)
    g <- loclin_eval(u, x$y, x$h, rep(1, length(u)), grid, extrapolate = FALSE)
    plot(u, x$y, xlab = "index", ylab = "response", col = "grey40",
         main = "Fitted link", ...)
    lines(grid, g$level, lwd = 2, col = "firebrick")
  }
  if (2L %in% which) {
    co <- x$coefficients
    p <- length(co)
    lim <- c(-1, 1) * max(abs(co))
    plot(seq_len(p), co, type = "n", ylim = lim, xaxt = "n", xlab = "",
         ylab = "coefficient", main = "Direction (original scale)")
    abline(h = 0, col = "grey60")
    segments(seq_len(p), 0, seq_len(p), co)
    points(seq_len(p), co, pch = ifelse(co != 0, 19, 1))
    axis(1, at = seq_len(p), labels = names(co), las = 2, cex.axis = 0.8)
  }
  invisible(x)
}
