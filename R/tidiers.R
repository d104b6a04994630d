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
#' the standardised scale) and `selected` (nonzero). `glance()` gives one
#' row: `method`, `nobs`, `p`, `nzero`, `h`, `penalty`, `sigma`,
#' `r.squared`, `rss`, `iterations` and `converged`. `augment()` gives the
#' data (the training predictors, or `newdata`) with `.fitted`, `.index`
#' and, for the training data, `.resid`.
#'
#' `tidy()` of a cross-validation gives one row per grid point: `h`,
#' `penalty`, `estimate` (the cross-validated error), `std.error`,
#' `conf.low`, `conf.high` (one standard error either side), `nzero` and
#' `status`; `glance()` gives the two choices and `nobs`.
#'
#' @param x a `"sindex"` or `"cv.sindex"` object.
#' @param data for `augment()`, a data frame of the training observations
#'   to add the columns to; by default the predictors of the fit.
#' @param newdata for `augment()`, new predictors (as for
#'   [predict.sindex()]); the result then has no `.resid`.
#' @param ... unused; any argument here is an error.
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
tidy.sindex <- function(x, ...) {
  check_method_dots(list(...), "tidy")
  data.frame(term = names(x$coefficients), estimate = unname(x$coefficients),
             standardized = unname(x$beta), selected = unname(x$coefficients != 0),
             stringsAsFactors = FALSE)
}

#' @rdname sindex_tidiers
glance.sindex <- function(x, ...) {
  check_method_dots(list(...), "glance")
  st <- fit_stats(x)
  data.frame(method = x$method, nobs = as.integer(x$nobs),
             p = length(x$coefficients), nzero = sum(x$coefficients != 0),
             h = x$h, penalty = x$penalty, sigma = st$sigma,
             r.squared = st$r.squared, rss = st$rss,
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
  s3_register("generics::augment", "sindex")
  invisible(NULL)
}
