#' Simulated single-index data with a sparse direction
#'
#' Two hundred observations of a response that depends on ten predictors only
#' through one sparse linear combination: \eqn{u = x^\top\beta}{u = x'beta}
#' with \eqn{\beta = (3, -2, 1, 0, \ldots, 0)/\sqrt{14}}{beta = (3, -2, 1, 0, ..., 0) / sqrt(14)},
#' and \eqn{y = u + \sin(2u) + \varepsilon}{y = u + sin(2u) + e}, with
#' independent standard normal predictors and normal errors of standard
#' deviation 0.3. Made by `data-raw/sindex_sim.R` in the package sources.
#'
#' @format A data frame with 200 rows and 11 columns: the response `y` and
#'   the predictors `x1`, ..., `x10`. The attribute `"beta"` holds the true
#'   direction (named, unit length).
#' @examples
#' str(sindex_sim)
#' attr(sindex_sim, "beta")
"sindex_sim"
