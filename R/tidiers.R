# Tidiers in the manner of broom: tidy() one row per coefficient (or grid
# point), glance() one row per model, augment() one row per observation.
# They are methods of the generics package's generics, registered when the
# package is loaded and generics is installed; without it they stay
# reachable as sparseindex:::tidy.sindex and so on.

#' Tidy summaries of single-index fits
#'
#' Methods for the generics `tidy()`, `glance()` and `augment()` of the
#' \pkg{generics} package (used by \pkg{broom}), registered when
#' \pkg{generics} is installed.
#'
#' `tidy()` of a fit gives one row per predictor: `term`, `estimate` (the
#' direction on the original scale, as [coef.sindex()]), `standardized` (on
#' the standardised scale) and `selected` (nonzero). With `conf.int = TRUE`
#' it adds `conf.low` and `conf.high`, the bootstrap percentile intervals of
#' [confint.sindex()]: they refit the model `R` times (200 by default; call
#' [set.seed()] first to repeat them), which takes that many times a fit.
#' `tidy()` of a bootstrap ([sindex_boot()]) gives them from its
#' replicates at once: `term`, `estimate`, `std.error` (the bootstrap
#' standard deviation), `conf.low`, `conf.high` and, for the sparse
#' methods, `prop.selected` (the share of replicates that select the
#' variable).
#'
#' `glance()` gives one row: `method`, `nobs`, `p`, `nzero`, `h`,
#' `penalty`, `sigma` (the residual standard error on the smoother's
#' residual degrees of freedom, as [summary.sindex()]), `df.residual`
#' (those degrees of freedom), `r.squared`, `rss`, `iterations` and
#' `converged`. `augment()` gives the data (the training predictors, or
#' `newdata`) with `.fitted`, `.index` and `.resid`: for `newdata`, when it
#' holds the response of a formula fit.
#'
#' `tidy()` of a cross-validation gives one row per grid point: `h`,
#' `penalty`, `estimate` (the cross-validated error), `std.error`,
#' `conf.low`, `conf.high` (one standard error either side), `nzero` and
#' `status`; `glance()` gives the two choices and `nobs`.
#'
#' @param x a `"sindex"`, `"sindex_boot"` or `"cv.sindex"` object.
#' @param conf.int logical: add bootstrap confidence limits of the
#'   direction?
#' @param conf.level their confidence level.
#' @param data for `augment()`, a data frame of the training observations
#'   to add the columns to; by default the predictors of the fit.
#' @param newdata for `augment()`, new predictors (as for
#'   [predict.sindex()]).
#' @param ... for `tidy()` of a fit with `conf.int = TRUE`, arguments of
#'   [sindex_boot()] (`R`, `cl`, `progress`, `cv`); for `tidy()` of a
#'   bootstrap, `type` and `standardized` of [confint.sindex_boot()];
#'   otherwise unused, and any argument is an error.
#' @return A data frame.
#' @name sindex_tidiers
#' @examples
#' fit <- sindex(y ~ ., data = sindex_sim)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::tidy(fit)
#'   generics::glance(fit)
#'   head(generics::augment(fit))
#' }
NULL

#' @rdname sindex_tidiers
tidy.sindex <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  conf.int <- check_flag(conf.int, "conf.int")
  if (!conf.int && ...length()) check_method_dots(list(...), "tidy",
                                                  takes = c("conf.int", "conf.level"))
  out <- data.frame(term = names(x$coefficients), estimate = unname(x$coefficients),
                    standardized = unname(x$beta),
                    selected = unname(x$coefficients != 0),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- confint.sindex(x, level = conf.level, ...)
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  out
}

#' @rdname sindex_tidiers
tidy.sindex_boot <- function(x, conf.int = TRUE, conf.level = 0.95, ...) {
  conf.int <- check_flag(conf.int, "conf.int")
  tab <- summary.sindex_boot(x, level = conf.level, ...)$table
  tab <- tab[names(x$fit$coefficients), , drop = FALSE]
  out <- data.frame(term = rownames(tab), estimate = tab$estimate,
                    std.error = tab$sd, stringsAsFactors = FALSE)
  if (conf.int) {
    out$conf.low <- tab$lower
    out$conf.high <- tab$upper
  }
  if (!is.null(tab$selected)) out$prop.selected <- tab$selected
  rownames(out) <- NULL
  out
}

#' @rdname sindex_tidiers
glance.sindex <- function(x, ...) {
  check_method_dots(list(...), "glance")
  st <- fit_stats(x)
  data.frame(method = x$method, nobs = as.integer(x$nobs),
             p = length(x$coefficients), nzero = sum(x$coefficients != 0),
             h = x$h, penalty = x$penalty, sigma = st$sigma,
             df.residual = st$df.residual, r.squared = st$r.squared, rss = st$rss,
             iterations = as.integer(x$iterations), converged = isTRUE(x$converged),
             stringsAsFactors = FALSE)
}

#' @rdname sindex_tidiers
augment.sindex <- function(x, data = NULL, newdata = NULL, ...) {
  check_method_dots(list(...), "augment", takes = c("data", "newdata"))
  if (!is.null(newdata)) {
    out <- as.data.frame(newdata)
    out$.fitted <- unname(stats::predict(x, newdata))
    out$.index <- unname(stats::predict(x, newdata, type = "index"))
    # The residuals when the new data hold the response of a formula fit.
    # (Only from the columns of newdata: a variable of that name elsewhere
    # is not the new observations' response.)
    resp <- if (!is.null(x$terms) && attr(x$terms, "response") > 0L)
      attr(x$terms, "variables")[[2L]]
    if (!is.null(resp) && all(all.vars(resp) %in% names(out))) {
      yn <- eval(resp, out, baseenv())
      if (is.numeric(yn) && is.null(dim(yn)) && length(yn) == nrow(out))
        out$.resid <- unname(yn - out$.fitted)
    }
    return(out)
  }
  if (is.null(data)) {
    # The predictors of the fit on their own scale, one row per observation
    # used (without those a formula's na.action left out).
    out <- as.data.frame(sweep(sweep(x$x, 2L, x$scale, "*"), 2L, x$center, "+"))
    fit <- x$fitted.values
    res <- x$residuals
    u <- x$index
  } else {
    out <- as.data.frame(data)
    fit <- stats::fitted(x)
    res <- stats::residuals(x)
    u <- stats::napredict(x$na.action, x$index)
  }
  if (nrow(out) != length(fit))
    stop_arg("`data` must have the ", length(fit), " observations of the fit, not ",
             nrow(out))
  out$.fitted <- unname(fit)
  out$.resid <- unname(res)
  out$.index <- unname(u)
  out
}

#' @rdname sindex_tidiers
tidy.cv.sindex <- function(x, ...) {
  check_method_dots(list(...), "tidy")
  k <- length(x$penalty)
  data.frame(h = rep(x$h, each = k), penalty = rep(x$penalty, length(x$h)),
             estimate = as.vector(x$cvm), std.error = as.vector(x$cvsd),
             conf.low = as.vector(x$cvm - x$cvsd),
             conf.high = as.vector(x$cvm + x$cvsd),
             nzero = as.vector(x$nzero), status = as.vector(cv_status(x)),
             stringsAsFactors = FALSE)
}

#' @rdname sindex_tidiers
glance.cv.sindex <- function(x, ...) {
  check_method_dots(list(...), "glance")
  data.frame(h.min = x$h.min, penalty.min = x$penalty.min, h.1se = x$h.1se,
             penalty.1se = x$penalty.1se, nobs = as.integer(x$n),
             stringsAsFactors = FALSE)
}

# Registers the method `fun` of `generic` (as "package::generic") for
# `class` when that package is loaded, now or later: the way to provide
# methods for a generic of a package that is only suggested.
s3_register <- function(generic, class) {
  parts <- strsplit(generic, "::", fixed = TRUE)[[1L]]
  pkg <- parts[1L]
  gen <- parts[2L]
  method <- get(paste0(gen, ".", class), envir = asNamespace("sparseindex"))
  register <- function(...) {
    if (isNamespaceLoaded(pkg) && exists(gen, envir = asNamespace(pkg)))
      registerS3method(gen, class, method, envir = asNamespace(pkg))
  }
  setHook(packageEvent(pkg, "onLoad"), register)
  register()
  invisible(NULL)
}

# The tidiers are registered for generics whenever generics is loaded: at
# once if it already is, otherwise by a hook when something (broom, or a
# call generics::tidy) loads it.  Nothing is loaded or required here.
.onLoad <- function(libname, pkgname) {
  for (cl in c("sindex", "cv.sindex")) {
    s3_register("generics::tidy", cl)
    s3_register("generics::glance", cl)
  }
  s3_register("generics::tidy", "sindex_boot")
  s3_register("generics::augment", "sindex")
  invisible(NULL)
}
