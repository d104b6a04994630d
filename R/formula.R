# Formula handling: the model frame, its terms and the model matrix
# that sindex() and cv.sindex() fit, and the checks on them.

# Terms a single-index fit cannot honour: an offset would have to enter
# inside the link, and is rejected rather than dropped.
check_formula_terms <- function(mt) {
  if (!is.null(attr(mt, "offset")))
    stop_arg("`offset()` terms are not supported: a single-index model has ",
             "no linear predictor to add them to; subtract the offset from ",
             "the response, or include the variable as a predictor")
  invisible(NULL)
}

# The numeric response and the predictor matrix of a model frame; with
# `binary` (family = "binomial") a logical or factor response is kept as it
# is, for binary_response() to code.
model_xy <- function(mf, binary = FALSE) {
  y <- model.response(mf)
  if (is.null(y)) stop_arg("`formula` must have a response")
  if (binary && (is.factor(y) || is.logical(y))) {
    check_factor_levels(mf)
    return(list(x = model_x(attr(mf, "terms"), mf), y = y))
  }
  if (!is.numeric(y) || !is.null(dim(y)))
    stop_arg("the response of `formula` must be a numeric vector",
             if (is.factor(y) || is.logical(y))
               "; for a binary response give family = \"binomial\"")
  check_factor_levels(mf)
  list(x = model_x(attr(mf, "terms"), mf), y = y)
}

# The predictor matrix of a model frame: model.matrix with its intercept
# column removed.  The matrix is built with the intercept whether or not the
# formula has one, so that factors are coded by their contrasts: the link
# absorbs any constant, and a full set of indicators, which sums to 1, would
# leave the direction undetermined.
model_x <- function(mt, mf, contrasts = NULL) {
  attr(mt, "intercept") <- 1L
  x <- model.matrix(mt, mf, contrasts.arg = contrasts)
  keep <- colnames(x) != "(Intercept)"
  ctr <- attr(x, "contrasts")
  x <- x[, keep, drop = FALSE]
  attr(x, "contrasts") <- ctr
  x
}
