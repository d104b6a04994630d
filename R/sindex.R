#' Fit a sparse single-index model
#'
#' @description
#' Fits \eqn{y = g(x^\top\beta) + \varepsilon}{y = g(x'beta) + e}: a smooth
#' link \eqn{g}, estimated by a local linear Gaussian-kernel smoother, along
#' a unit-length direction \eqn{\beta}{beta} that the lasso makes sparse.
#' With the defaults, `sindex(y ~ ., data)`
#' * standardises every predictor (and the response, inside the fit), so
#'   the fit does not depend on their units;
#' * starts from the best of three directions (outer products of
#'   gradients, least squares, principal Hessian);
#' * chooses the bandwidth by leave-one-out error among multiples of the
#'   normal-reference rule, and again once the variables are selected;
#' * fits the penalised method `"plix"` along 20 penalty fractions and keeps
#'   the one with the smallest leave-one-out error plus a charge of log(n)
#'   per selected variable, returning its lasso-shrunk direction (unit
#'   length, oriented so that the link increases on average along the
#'   index);
#' * beyond `tune_rows` (10000) observations, makes these choices on a
#'   subsample and fits on all rows;
#' * refits without the observations whose residuals are gross errors, so
#'   that one wild value cannot turn the direction (`robust = TRUE`).
#'
#' [cv.sindex()] chooses the bandwidth and the penalty by cross-validation
#' instead; [predict.sindex()] gives the link at new data with standard
#' errors, [sindex_boot()] and [confint.sindex()] bootstrap intervals of the
#' direction, and several `penalty` fractions give the path ([sindex_path]).
#' Details says how each choice is made.
#'
#' @details
#' The building blocks can be used on their own: [opg()] gives a start
#' direction, [local_linear()] the link and its slope, [kernel_regression()]
#' Nadaraya-Watson regression in p dimensions, and [lasso_path()],
#' [lasso_solve()] and [wlasso()] the lasso of the index step;
#' [sparseindex-package] lists every function and method.
#'
#' ## Methods
#'
#' \describe{
#'   \item{`"plix"`}{the penalised form: the local slopes and the direction
#'     are both lasso-shrunk through one relative factor \eqn{\tau}{tau},
#'     with the criterion
#'     \eqn{\frac12\sum_j\sum_i W_{ij}(y_i - a_j - b_j (x_i - x_j)^\top\beta)^2
#'       + \tau \sum_j |b_j| \sum_k |\beta_k|}{1/2 sum_j sum_i W_ij (y_i - a_j - b_j (x_i - x_j)'beta)^2 + tau sum_j |b_j| sum_k |beta_k|}.
#'     Flat stretches of the link (small slopes) weigh less in the choice of
#'     variables.}
#'   \item{`"smave"`}{sparse MAVE: least-squares local lines and the lasso at
#'     the level \eqn{\lambda}{lambda} for the direction, the criterion
#'     \eqn{\frac12\sum_j\sum_i W_{ij}(\dots)^2 + \lambda\sum_k|\beta_k|}{1/2 sum_j sum_i W_ij (...)^2 + lambda sum_k |beta_k|}.}
#'   \item{`"sim"`}{least squares for both half-steps: no selection; it
#'     needs fewer predictors than observations.}
#' }
#' Here \eqn{W_{ij}}{W_ij} is the kernel weight of observation i in the
#' local line at observation j, normalised over i, and (with observation
#' weights) \eqn{w_i}{w_i} times it, the line at j weighing \eqn{w_j}{w_j}.
#'
#' ## How a fit is made
#'
#' \describe{
#'   \item{Scale}{With `standardize = TRUE` (the default) every column of `x`
#'     is centred and divided by its (weighted) standard deviation; the
#'     direction `beta`, the index, the bandwidth and the penalty refer to
#'     these standardised predictors. The response is centred and scaled to
#'     unit spread inside the fit, so the fit does not depend on the units
#'     of `y` or of any column of `x`. The coefficients on the original scale
#'     are `beta / scale`, renormalised.}
#'   \item{Start}{Unless `init` is given, three directions are tried: the
#'     outer-product-of-gradients direction of [opg()] (on at most 500
#'     observations at evenly spaced positions of the data, a deterministic
#'     subsample), the least-squares linear direction, and the principal
#'     Hessian direction (which finds even links). Each gets five
#'     unpenalised iterations, in turn; one that comes within 0.01 of the
#'     direction an earlier one reached is stopped there, as a start of the
#'     same fit. The one with the smallest criterion is finished
#'     (`start_method`, `start_crit`). With more predictors than
#'     observations, where from any start the direction fits the noise and
#'     those criteria cannot tell the starts apart, two starts on a screen
#'     of four predictors are compared first, by leave-one-out errors that
#'     charge for their coefficients: the least-squares direction on the
#'     four most correlated with y, and the principal Hessian direction on
#'     the four whose values or squares are most correlated with y. Where
#'     the second predicts better (an even link, which the linear
#'     directions do not see and the full principal Hessian direction, a
#'     p x p estimate, loses in its noise) it is the start
#'     (`start_method = "phd_screen"`); otherwise the three directions are
#'     compared as above.}
#'   \item{Bandwidth}{The kernel is \eqn{\exp(-d^2/(2h^2))}{exp(-d^2/(2 h^2))}
#'     on the index \eqn{u = x_{std}\beta}{u = x_std beta}. By default the
#'     unpenalised fit is made at
#'     \eqn{h_0 = 1.06\,\mathrm{sd}(u_0)\,n^{-1/5}}{h0 = 1.06 sd(u0) n^(-1/5)}
#'     (Silverman's rule at the index \eqn{u_0}{u0} of the chosen start);
#'     then h is chosen among 0.5, 0.75, 1, 1.5, 2, 3, 5 and 8 times
#'     \eqn{h_0}{h0} (for `"sim"` also 16 and 32 times) by the
#'     leave-one-out error of the fit at the fitted direction (of equal
#'     errors, the larger bandwidth), the unpenalised fit is finished again
#'     there, and h is held fixed for the path. For `"sim"`, whose model is
#'     that unpenalised direction, these errors include the optimism of the
#'     direction's own fit to the same observations: linearised about the
#'     direction, the fit is a partially linear smoother whose hat matrix
#'     \eqn{H}{H} adds to that of the link a term for the p - 1 free
#'     coefficients, and observation i's error is
#'     \eqn{e_i / (1 - H_{ii})}{e_i / (1 - H_ii)}. Holding the direction
#'     fixed instead would favour small bandwidths when p is not small
#'     against n, at which the direction fits the noise. The sparse
#'     methods walk their penalty path at the bandwidth chosen by the
#'     leave-one-out errors of the link, and then (with `h` and at most one
#'     `penalty` fraction left to the defaults) ask which bandwidth suits
#'     the variables selected: among 0.5 to 32 times Silverman's rule at
#'     the selected index and the bandwidth of the path, the one whose fit
#'     at the chosen level has the smallest leave-one-out error with the fit
#'     of its k - 1 free coefficients included. (Beyond 500 observations
#'     with fewer than n / 50 variables in the direction, and beyond 2000 in
#'     any case, the errors of the link alone are used.) When that bandwidth
#'     is more than twice or less than half the path's, the path is walked
#'     again there (adaptive weights, penalty scale and level all chosen
#'     anew), up to three paths in all: a bandwidth is absolute on the
#'     index, and with correlated predictors the index of a sparse
#'     direction can spread a hundred times more than that of the
#'     unpenalised one, so that the first path's bandwidth can be far too
#'     small for every sparse level. When the first path chooses the
#'     constant model, its best non-empty level is asked in the same way.
#'     The fit is the chosen level of the last path walked, at its
#'     bandwidth: `h` and `path$h` are the same, and `path$h_walked` lists
#'     the bandwidths of the paths walked. At 32 times the rule the local
#'     lines are nearly one line, so that on data that support no curved
#'     link the fit is a (nearly) linear index on the selected variables.
#'     A given `h` is used as it is, unless it is so small that some
#'     observation has no neighbour within 8 bandwidths (its local line has
#'     no spread): that is an error.}
#'   \item{Penalty}{`penalty` is a fraction of the smallest absolute level at
#'     which the converged fit is all zero (`penalty_max`, found by
#'     bisection to a relative 2^-4 from the unpenalised fit): fraction 1 is
#'     the constant model, every fraction below gives a fit. The fits are
#'     made along a path of decreasing levels, each started from the one
#'     before (the first from the non-zero fit found just below
#'     `penalty_max`), so that the selection grows (nearly) monotonically.
#'     For `"plix"` the fits that search for `penalty_max`, and the first
#'     fits of a path at given levels (the folds of [cv.sindex()]), begin
#'     from the index step of the least-squares local lines, the sparse
#'     support the lasso picks at that level: started from
#'     a dense direction, the link penalty
#'     \eqn{\tau\sum_k|\beta_k|/\omega_k}{tau sum_k |beta_k| / omega_k}
#'     would count every small coefficient against its small adaptive weight
#'     and shrink every local slope to zero. By
#'     default (`adaptive = TRUE`) the lasso is adaptive: variable k is
#'     penalised in inverse proportion to its coefficient in a first, plain
#'     lasso path (its fit of smallest leave-one-out error), so that
#'     variables that matter enter first. With at least half as many
#'     predictors as observations that fit is dense (its errors hold its
#'     direction fixed, and they fall as the direction gains coefficients
#'     to fit the noise), and one more adaptive path is walked with its
#'     weights: the weights are then the coefficients of that path's fit
#'     chosen by the criterion below, so that the variables it leaves out
#'     stay out. In the same regime the criterion compares the
#'     leave-one-out errors winsorised at their 95% quantile, so that one
#'     observation isolated at an end of the index, whose error is that of
#'     a line extrapolated over several bandwidths, cannot decide between a
#'     sparse fit and a dense one. By default (`relax = FALSE`)
#'     the fit is the lasso-shrunk direction at the chosen level; with
#'     `relax = TRUE` the direction at a level is refitted without penalty
#'     on the variables the lasso selected there (as glmnet's relaxed fits
#'     with `gamma = 0`), which removes the shrinkage that bends a unit
#'     direction towards the variables penalised least but fits the noise
#'     of the selected variables in full: on small samples (tens of
#'     observations) its predictions are markedly worse, on large ones much
#'     the same. `penalty = NULL` (the default)
#'     walks 20 fractions from 1 down to 0.001 and takes the one with the
#'     smallest
#'     \eqn{n\log(\mathrm{MSE}) + (\log(n) - 2) k + 2\gamma\log{p \choose k}}{n log(MSE) + (log(n) - 2) k + 2 gamma log(choose(p, k))},
#'     an extended BIC (Chen and Chen, 2008) on the leave-one-out mean
#'     squared error of the whole fit: the link's errors with the
#'     direction's own fit to the same observations charged for through
#'     the hat matrix of the fit linearised about its direction (its k - 1
#'     free coefficients on the k selected variables; see Bandwidth), so
#'     that a dense direction that interpolates the data at p >= n is not
#'     mistaken for a good fit. A leave-one-out error already charges about
#'     2 per coefficient (n log of it is about n log(RSS / n) plus twice the
#'     degrees of freedom), so log(n) - 2 more makes the BIC's log(n). The
#'     last term charges for the search among the supports of size k: for
#'     p < n with
#'     \eqn{\gamma = \max(0, 1 - \log n / (2\log p))}{gamma = max(0, 1 - log(n) / (2 log(p)))},
#'     0 (the plain BIC) while \eqn{p \le \sqrt n}{p <= sqrt(n)} and near
#'     1/2 as p nears n, and for p >= n with \eqn{\gamma = 1}{gamma = 1}.
#'     A choice of more than half of min(n, p) variables (with at least
#'     n / 2 candidates), or of the smallest fraction when p >= n - 1,
#'     gives a warning. Several fractions return the whole path ([sindex_path]).
#'     `lambda` (`"smave"`) or `tau` (`"plix"`) report the absolute level on
#'     the scale of `y`.}
#'   \item{Convergence}{The iterations stop when the largest absolute change
#'     of a coefficient of the unit direction falls below `tol`. When the
#'     direction alternates between two states (successive changes point
#'     opposite ways), the steps are damped, halving each time the
#'     alternation persists; convergence is still judged on the undamped
#'     change, so a fit reported as converged meets `tol`. When instead the
#'     changes shrink by a steady factor along a steady direction (the usual
#'     linear convergence of alternating half-steps), the direction is
#'     extrapolated to the limit of that sequence and the jump kept when the
#'     change from it is smaller than a plain step's would be. The fits that
#'     only serve a choice (the first path, the bisection, the levels of the
#'     default path) stop at 1e-4 and the chosen one is finished at `tol`.
#'     A fit that does not
#'     converge in `maxit` iterations keeps the best direction it met and
#'     warns, saying whether the change was still shrinking (then a larger
#'     `maxit` helps) or not.}
#'   \item{Robustness}{With `robust = TRUE` (the default; Gaussian
#'     family) the least-squares fit is checked for gross errors, as
#'     `loess(family = "symmetric")` and [lowess()] check theirs (Cleveland,
#'     1979): its leave-one-out residuals (with the direction's own fit
#'     charged, see Bandwidth, and divided by the standard deviation of the
#'     prediction of the local line of the other observations, which is
#'     large at the ends of the index) are compared with their median
#'     absolute value s.  When none lies
#'     beyond `robust_c` s (6 s, about 4 standard deviations of Gaussian
#'     errors, times \eqn{1 + 1.17/\sqrt{n}}{1 + 1.17 / sqrt(n)} for the
#'     noise of s itself; above about 1000 observations at least the level
#'     the largest of n Gaussian errors passes with probability 5%, so that
#'     clean data of any size are rarely refitted), the least-squares fit is returned as it is, at the cost of
#'     one pass over its residuals.  Otherwise the observations beyond it
#'     are given weight 0 (their prior weights times 0) and the whole fit
#'     is made again -- start, bandwidth and penalty chosen anew -- until
#'     no further residual lies beyond that point (at most `robust_maxit` =
#'     3 refits; an observation once left out stays out, and the point
#'     stays the one set by the least-squares fit).  The fit is then the least-squares fit of the other
#'     observations, the same as with those rows removed; its residuals,
#'     fitted values and link still cover every observation, and its
#'     `robustness` says which were left out.  Weights of 0 or 1 are used
#'     rather than the bisquare weights of loess: weights that fall
#'     smoothly with a fit's own residuals favour that fit in the choice of
#'     the penalty.  On data with one residual of 10 noise standard
#'     deviations the least-squares direction can turn (|cos| 0.97 with
#'     the true one on a simulated exponential link, or the constant model
#'     at 30), the robust fit's does not (`bench/robust.R`).  Turn it off
#'     (`robust = FALSE`) when extreme responses are real and should pull
#'     the fit (the fit then weighs every observation as given), or to
#'     reproduce a least-squares fit: on `MASS::Boston`, whose `medv` is
#'     censored at 50, the robust fit leaves out 6 of 506 observations and
#'     its out-of-sample squared error is 0.80 of lm's against 0.77 by
#'     least squares (on airquality 0.85 against 0.87); the cost on clean data is small, a
#'     second fit on the few data sets with a residual beyond 4 standard
#'     deviations.  [cv.sindex()] leaves the gross errors of the robust fit
#'     to all rows out of its folds and errors, and [sindex_boot()] refits
#'     every replicate robustly.}
#'   \item{Sign}{The direction is oriented so that the link increases on
#'     average along the index (its mean slope is positive); when the link is
#'     nearly symmetric (an even link), the largest standardised coefficient
#'     is made positive instead.}
#'   \item{Large samples}{With more than `tune_rows` observations (10000
#'     by default) the choices -- the start, the bandwidth, the adaptive
#'     weights, the penalty scale and the level -- are made as above on a
#'     deterministic subsample of `tune_rows` rows at evenly spaced
#'     positions; on all rows the bandwidth is then the subsample's times
#'     \eqn{(m/n)^{1/5}}{(m/n)^(1/5)} (the rate of a local linear fit),
#'     times the multiple among 0.5, 0.75, 1, 1.5 and 2 with the smallest
#'     leave-one-out error, and the direction is fitted from the
#'     subsample's on all rows (the lasso at the chosen level carried over
#'     by the ratio of the levels at which the index step vanishes on the
#'     two problems, and lowered while the fit predicts worse than the
#'     subsample's direction; or with `relax = TRUE` least squares on the
#'     selected variables).  The
#'     fit records this in `tuning`.  `tune_rows = Inf` makes every choice
#'     on all rows; several penalty fractions always do.}
#'   \item{Link}{The fitted link is the local linear smoother of `y` on the
#'     final index with bandwidth `h` (unpenalised, whatever the method),
#'     continued beyond the range of the index by the end lines with a
#'     fading slope, held near the range of the response; see
#'     [predict.sindex()].}
#'   \item{Engine}{The sums of the kernel on the index are computed by the
#'     exact engine, or for large n by the fast engine, a one-dimensional
#'     fast Gauss transform whose sums are within 1e-10 of the exact ones
#'     relative to the sum of their absolute terms (a proven bound; the
#'     errors measured by `bench/fast-accuracy.R` are below 4e-14), in
#'     memory linear in n
#'     (`engine = "auto"` takes the exact one up to 1000 observations, while
#'     its n x n kernel fits in memory, and the fast one beyond); `engine`
#'     records which ran. Both run on `options(sparseindex.threads)` threads
#'     (by default half the logical cores) with the same results for any
#'     number.}
#' }
#'
#' @section When a fit fails or does not converge:
#' \describe{
#'   \item{"local fits have no spread at h = ...; increase `h`"}{The
#'     bandwidth is so small against the spacing of the index that some
#'     observations have no neighbour within 8 bandwidths (kernel weights
#'     below 1e-14 of their own), and their local lines no slope; give a
#'     larger `h`, or leave `h` to the default rule.}
#'   \item{"predictor `b` is a copy of `a`", "zero variance", "linearly
#'     dependent"}{Remove the named predictors: the direction cannot tell
#'     them apart.}
#'   \item{"method \"sim\" needs fewer predictors than observations"}{Use
#'     `"smave"` or `"plix"`, which select variables.}
#'   \item{"did not converge ... still shrinking"}{Increase `maxit`.}
#'   \item{"did not converge ... alternated between two states"}{The
#'     criterion is rough at this bandwidth: a larger `h` or a larger
#'     penalty smooths it; another `init` may reach another fit.}
#'   \item{"the direction is zero: the fit is the constant model"}{The
#'     penalty removes every variable (fraction 1 always does); lower it.
#'     Below fraction 1, on data where a linear fit has an adjusted
#'     R-squared above 0.5, this is a warning.}
#'   \item{"the chosen fit keeps k of p variables, more than half of min(n,
#'     p)"}{With at least half as many predictors as observations, so many
#'     free coefficients can fit the noise: compare the fits of
#'     [cv.sindex()], or give a larger `penalty`.}
#'   \item{"the chosen penalty is the smallest of the grid"}{With p >= n - 1
#'     the unpenalised fit is not determined and the best penalty may lie
#'     below the grid; check with [cv.sindex()] or give `penalty`.}
#' }
#'
#' @param x numeric matrix of predictors, n rows and p columns (a data frame
#'   of numeric columns is accepted); for the formula method, a model formula
#'   such as `y ~ .` (the link absorbs the intercept: a formula with or
#'   without one gives the same fit, and factors are coded by their contrasts).
#' @param y numeric response vector of length n.
#' @param method `"plix"` (penalised), `"smave"` (sparse MAVE) or `"sim"`
#'   (least squares); see Methods.
#' @param h bandwidth on the index of the standardised predictors; `NULL`
#'   for the default rule.
#' @param penalty `NULL` (choose along the default path), one fraction in
#'   \[0, 1\] of the zeroing level, or several fractions for a path (see
#'   How a fit is made); ignored by `"sim"`.
#' @param init optional start direction, p numbers on the scale of `x`; it
#'   replaces the search over starts.
#' @param standardize logical: centre and scale the predictors?
#' @param tol convergence tolerance on the unit direction.
#' @param maxit maximum number of iterations of each fit.
#' @param weights optional non-negative observation weights, read as
#'   frequencies: integer weights give the fit of the data with rows
#'   repeated (at a given `h`, `init` and `penalty`: the leave-one-out
#'   errors that choose a penalty leave out one copy of a repeated row, and
#'   not its weight).
#' @param engine `"auto"`, `"exact"` or `"fast"`: the engine of the kernel
#'   sums (see Engine).
#' @param adaptive logical: adaptive penalty weights (see Penalty)?
#' @param relax logical: refit the direction without penalty on the selected
#'   variables (see Penalty)? `FALSE` (the default) keeps the lasso-shrunk
#'   direction.
#' @param tune_rows the largest number of rows on which the start, the
#'   bandwidth and the penalty are chosen; larger samples are tuned on a
#'   subsample of this size and fitted on all rows (see Large samples).
#'   `Inf` tunes on all rows.
#' @param family `"gaussian"` (the default) or `"binomial"`: a binary
#'   response (0/1, logical, or a factor with two levels whose second is the
#'   event, as in [glm()]), fitted as \eqn{P(y = 1 | x) = g(x^\top\beta)}{P(y = 1 | x) = g(x'beta)}
#'   by local likelihood; see [sindex_binomial].
#' @param control the tuning constants of the fit, a list made by
#'   [sindex_control()] (`NULL`: its defaults); `tol`, `maxit`, `adaptive`,
#'   `relax`, `tune_rows` and `robust`, when given as arguments, go over it.
#' @param robust logical: leave out the observations whose residuals are
#'   gross errors (see Robustness)?  Goes over `control`.
#' @param ... further arguments passed to the default method (formula
#'   method); the default method accepts none.
#' @return An object of class `"sindex"` (with several penalty fractions, a
#'   `"sindex_path"`, see [sindex_path]), a list with
#'   \item{coefficients}{the direction on the original scale of `x`: unit
#'     length, named;}
#'   \item{beta}{the direction on the standardised scale (unit length);}
#'   \item{index}{the training index \eqn{u = x_{std}\beta}{u = x_std beta};}
#'   \item{fitted.values, residuals, slope}{the link and its derivative at
#'     the training index, and `y - fitted.values`;}
#'   \item{h}{the bandwidth used;}
#'   \item{penalty, lambda, tau, penalty_max}{the penalty fraction, the
#'     absolute level (`lambda` for `"smave"`, `tau` for `"plix"`, `NA`
#'     otherwise) and the zeroing level it is a fraction of;}
#'   \item{path}{for the sparse methods, the path walked: fractions, levels,
#'     directions (`beta` penalised, `relaxed` refitted), per-level
#'     convergence, leave-one-out errors, the chosen level, the bandwidth
#'     of the path and of the fit (`h`) and, for a default fit, the
#'     bandwidths of the paths walked (`h_walked`; see Bandwidth);}
#'   \item{omega}{the adaptive penalty weights (variable k is penalised by
#'     1 / omega_k; 0 keeps it out);}
#'   \item{method, standardize, center, scale, weights, engine}{the method,
#'     the standardisation (`center` 0 and `scale` 1 when not standardised),
#'     the weights given and the engine that ran;}
#'   \item{x, y}{the standardised predictors and the response;}
#'   \item{start, start_method, start_crit}{the start direction
#'     (standardised scale), which start won and the criteria of the short
#'     runs (`NA` for a start stopped as one of the same fit as an earlier
#'     one, `Inf` for one that failed);}
#'   \item{iterations, converged, change, damped, tol, maxit}{the iteration
#'     count of the final fit, whether it converged, its last change and
#'     whether its steps were damped;}
#'   \item{control}{the tuning constants of the fit ([sindex_control()]),
#'     with which [sindex_boot()] refits;}
#'   \item{tuning}{for a sample tuned on a subsample: its size `rows`,
#'     `nobs`, its bandwidth `h` and engine; `NULL` otherwise;}
#'   \item{zero}{whether the fit is the constant model;}
#'   \item{robustness}{with `robust = TRUE`: `applied` (whether gross
#'     errors were found and left out), `weights` (0 for them, 1 for the
#'     others, multiplying the observation weights; `NULL` when none were
#'     found), `scale` (the median absolute residual s), `c` (`robust_c`),
#'     `iterations` (refits) and `converged` (whether the set settled);}
#'   \item{rss, nobs, call}{the (weighted) residual sum of squares, n and the
#'     call;}
#'   \item{terms, xlevels, contrasts, na.action}{for the formula method.}
#' @references
#' Tibshirani, R. (1996). Regression shrinkage and selection via the lasso.
#' \emph{Journal of the Royal Statistical Society B} 58, 267--288.
#'
#' Chen, J. and Chen, Z. (2008). Extended Bayesian information criteria
#' for model selection with large model spaces. \emph{Biometrika} 95,
#' 759--771.
#'
#' Zou, H. (2006). The adaptive lasso and its oracle properties.
#' \emph{Journal of the American Statistical Association} 101, 1418--1429.
#'
#' Cleveland, W. S. (1979). Robust locally weighted regression and smoothing
#' scatterplots. \emph{Journal of the American Statistical Association} 74,
#' 829--836.
#'
#' Fan, J. and Gijbels, I. (1996). \emph{Local Polynomial Modelling and Its
#' Applications}. Chapman and Hall.
#'
#' Xia, Y., Tong, H., Li, W. K. and Zhu, L.-X. (2002). An adaptive
#' estimation of dimension reduction space. \emph{Journal of the Royal
#' Statistical Society B} 64, 363--410.
#'
#' Li, K.-C. (1992). On principal Hessian directions for data visualization
#' and dimension reduction. \emph{Journal of the American Statistical
#' Association} 87, 1025--1039.
#' @seealso [summary.sindex()], [predict.sindex()], [plot.sindex()],
#'   [cv.sindex()], [sindex_path]; the building blocks [opg()],
#'   [local_linear()], [kernel_regression()], [lasso_path()],
#'   [lasso_solve()] and [wlasso()].
#' @examples
#' fit <- sindex(y ~ ., data = sindex_sim)
#' fit
#' cbind(estimate = coef(fit), truth = attr(sindex_sim, "beta"))
#'
#' # Least squares on a matrix, and sparse MAVE at a fixed penalty
#' x <- as.matrix(sindex_sim[, -1])
#' fit_sim <- sindex(x, sindex_sim$y, method = "sim")
#' fit_smave <- sindex(x, sindex_sim$y, method = "smave", penalty = 0.2)
#' round(cbind(sim = coef(fit_sim), smave = coef(fit_smave)), 3)
#'
#' # Boston housing: which neighbourhood features drive prices? (At a fixed
#' # penalty; the default, penalty = NULL, walks the whole path to choose
#' # one and takes a few seconds longer.)
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   data(Boston, package = "MASS")
#'   bfit <- sindex(medv ~ ., data = Boston, method = "smave", penalty = 0.2)
#'   print(round(coef(bfit, standardized = TRUE), 3))
#' }
#' @export
sindex <- function(x, ...) UseMethod("sindex")

#' @rdname sindex
#' @export
sindex.default <- function(x, y, method = c("plix", "smave", "sim"), h = NULL,
                           penalty = NULL, init = NULL, standardize = TRUE,
                           tol = 1e-6, maxit = 100, weights = NULL,
                           engine = c("auto", "exact", "fast"),
                           adaptive = TRUE, relax = FALSE, tune_rows = 10000,
                           family = c("gaussian", "binomial"), control = NULL,
                           robust = TRUE, ...) {
  cl <- match.call()
  cl[[1L]] <- as.name("sindex")
  if (...length() > 0L) check_dots(names(list(...)) %||% rep("", ...length()))
  method <- check_choice(method, c("plix", "smave", "sim"), "method")
  family <- check_choice(family, c("gaussian", "binomial"), "family")
  # The settings given as arguments of their own go over `control`.
  given <- list(tol = tol, maxit = maxit, adaptive = adaptive, relax = relax,
                tune_rows = tune_rows, robust = robust)
  given <- given[c(!missing(tol), !missing(maxit), !missing(adaptive),
                   !missing(relax), !missing(tune_rows), !missing(robust))]
  control <- fit_control(control, given)
  tol <- control$tol; maxit <- control$maxit; adaptive <- control$adaptive
  relax <- control$relax; tune_rows <- control$tune_rows
  x <- check_matrix(x, "x", min_rows = 3L)
  n <- nrow(x); p <- ncol(x)
  if (family == "binomial") {
    yb <- binary_response(y, "y")
    if (length(yb$y) != n)
      stop_arg("`y` must have length ", n, ", not ", length(yb$y))
    if (!is.null(h)) h <- check_scalar(h, "h", positive = TRUE)
    if (!is.null(penalty))
      penalty <- check_grid(penalty, "penalty", nonnegative = TRUE, max = 1)
    if (!is.null(init)) init <- check_init(init, p)
    return(binomial_sindex(x, yb, method, h, penalty, init,
                           check_flag(standardize, "standardize"),
                           check_scalar(tol, "tol", positive = TRUE),
                           check_count(maxit, "maxit", min = 1L), weights,
                           check_choice(engine, c("auto", "exact", "fast"), "engine"),
                           check_flag(adaptive, "adaptive"),
                           check_flag(relax, "relax"), cl, control = control))
  }
  y <- check_vector(y, "y", n)
  if (!is.null(h)) h <- check_scalar(h, "h", positive = TRUE)
  if (!is.null(penalty)) {
    penalty <- check_grid(penalty, "penalty", nonnegative = TRUE, max = 1)
    if (method == "sim" && any(penalty != 0)) {
      warning("`penalty` is ignored by method \"sim\"", call. = FALSE)
      penalty <- NULL
    }
  }
  if (!is.null(init)) init <- check_init(init, p)
  standardize <- check_flag(standardize, "standardize")
  w <- check_weights(weights, n, "weights")
  engine_arg <- check_choice(engine, c("auto", "exact", "fast"), "engine")
  engine <- engine_choice(engine_arg, n, p, control$exact_rows)
  # Robust fitting (R/robust.R) makes its least-squares fits through here.
  if (control$robust)
    return(robust_sindex(x, y, method, h, penalty, init, standardize, w,
                         weights, engine_arg, control, cl))

  pr <- fit_problem(x, y, w, standardize, method)
  prob <- new_problem(pr$x, pr$y, w, method, engine = engine,
                      control = control, yscale = pr$yscale)
  prob$workspace <- engine_workspace(prob)
  on.exit(engine_workspace_free(prob$workspace), add = TRUE)
  if (!is.null(init)) init <- fix_sign(unit(init * pr$scale))
  rows <- if (length(penalty) <= 1L) tuning_rows(n, tune_rows)
  if (!is.null(rows)) {
    tf <- tuned_fit(prob, rows, init, h, penalty, adaptive, relax, engine_arg)
    return(finish_fit(tf$fit, tf$prob, pr, tf$base, tf, cl, method,
                      penalty = tf$penalty, weights = weights,
                      control = control))
  }
  base <- base_fit(prob, init, h)
  prob$h <- base$h
  res <- if (method == "sim") list(beta = base$fit$beta, fit = base$fit, path = NULL)
         else penalised_fit(prob, base$fit$beta, penalty, adaptive, relax,
                            h_free = is.null(h),
                            start = if (control$penalty_start == "init") init)
  if (!is.null(h)) check_spread(res$prob %||% prob, res$fit)
  if (length(penalty) > 1L)
    return(new_sindex_path(res, prob, pr, base, cl, method, weights))
  finish_fit(res$fit, prob, pr, base, res, cl, method, penalty = res$penalty,
             weights = weights, control = control)
}

# The unpenalised fit that every method starts from.  Each candidate start
# (the user's `init` alone when given) gets a few iterations of the least
# squares form (or, when there are about as many predictors as
# observations, of the lasso at a small level); the one with the smallest
# criterion is finished.  The bandwidth, unless given, is Silverman's rule at
# the winner's index after the short run.
base_fit <- function(prob, init, h) {
  n <- nrow(prob$x); p <- ncol(prob$x)
  cands <- if (!is.null(init)) list(init = init) else start_candidates(prob)
  if (is.null(init) && p > n) cands <- wide_start(prob, cands)
  if (!length(cands))
    stop_arg("sindex: no start direction could be computed; give `init`")
  # For the sparse methods the unpenalised direction only seeds the path
  # (its weights, its scale and its first start): to 1e-4 is enough.
  bp <- if (prob$method == "sim") prob else loose(prob)
  bp$method <- if (p < n - 1L) "sim" else "smave"
  bp$h <- if (is.null(h)) default_h(prob, cands[[1L]]) else h
  if (!(bp$h > 0))
    stop_arg("the start direction gives a constant index; give `init` or `h`")
  lev <- function(q, b) if (q$method == "sim") 0 else 1e-2 * zero_level(q, b)
  run <- function(b, maxit, near = NULL) {
    bq <- bp
    bq$maxit <- maxit
    tol <- ctl(prob)$start_merge
    r <- tryCatch(fit_level(bq, lev(bq, b), b, near = near, near_tol = tol),
                  sparseindex_error = function(e) e)
    if (inherits(r, "error") && bq$method == "sim") {
      # Normal equations singular at this start: the lasso at a small level.
      bq$method <- "smave"
      r <- tryCatch(fit_level(bq, lev(bq, b), b, near = near, near_tol = tol),
                    sparseindex_error = function(e) e)
    }
    r
  }
  # The starts are run in turn.  One whose iterations come within
  # `start_merge` of the direction an earlier start reached has entered the
  # basin of the same fit: it is stopped there and does not compete (the
  # short runs of different starts mostly end in one fit, and each costs a
  # handful of passes over the data).
  short <- list(list(beta = cands[[1L]], crit = 0, zero = FALSE))
  if (length(cands) > 1L) {
    short <- vector("list", length(cands))
    reached <- NULL
    for (i in seq_along(cands)) {
      short[[i]] <- run(cands[[i]], ctl(prob)$start_maxit, near = reached)
      r <- short[[i]]
      if (!inherits(r, "error") && !r$zero && !isTRUE(r$merged))
        reached <- cbind(reached, r$beta)
    }
  }
  crit <- vapply(short, function(r)
    if (inherits(r, "error") || r$zero || isTRUE(r$merged)) Inf else r$crit, 0)
  # A merged start has no criterion of its own (NA), a failed one Inf.
  merged <- vapply(short, function(r) !inherits(r, "error") && isTRUE(r$merged), NA)
  if (all(!is.finite(crit))) {
    flat <- flat_count(engine_at(bp, cands[[1L]], 0, normal = FALSE))
    if (flat > 0L)
      stop_arg("sindex: ", flat, " of ", n, " local fits have no spread at ",
               "h = ", signif(bp$h, 4), "; increase `h`")
    r <- short[[1L]]
    if (inherits(r, "error")) stop(r)
    stop_arg("sindex: the direction is zero from every start; give `init`")
  }
  k <- which.min(crit)
  beta <- short[[k]]$beta
  if (is.null(h)) {
    bp$h <- default_h(prob, beta)
    if (!(bp$h > 0))
      stop_arg("the start direction gives a constant index; give `init` or `h`")
  }
  finish <- function(b) if (prob$method == "sim") {
    bq <- bp
    bq$method <- "sim"
    fit_level(bq, 0, b)
  } else {
    r <- run(b, prob$maxit)
    if (inherits(r, "error")) stop(r)
    r
  }
  fit <- finish(beta)
  if (is.null(h) && !isTRUE(fit$zero)) {
    # Silverman's rule assumes a Gaussian index and a smooth link; the
    # bandwidth is then chosen among multiples of it by the leave-one-out
    # error at the fitted direction, and the fit finished again at the one
    # chosen (of equal errors, the larger bandwidth).  A nearly linear link
    # takes a large multiple.  For "sim" the unpenalised direction is the
    # model, and its errors include the optimism of the direction's own fit
    # (joint_loo_error(): with p close to n the errors of the link alone
    # favour bandwidths at which the direction fits the noise); its grid
    # reaches 32 times the rule, where the local lines of the link are
    # nearly one line and the fit nearly the linear index model.  The
    # sparse methods only select their variables at this bandwidth, and
    # choose their own for the support selected (support_bandwidth());
    # charging this one for all p coefficients of the unpenalised direction
    # would smooth the links of the selection too much, and it takes the
    # errors of the link.
    cc <- ctl(prob)
    hs <- bandwidth_grid(bp$h, cc$h_mult,
                         if (prob$method == "sim") Inf else cc$select_h_max)
    ch <- choose_bandwidth(hs, function(j) {
      q <- bp
      q$h <- hs[j]
      if (prob$method == "sim") joint_loo_error(q, fit$beta)
      else loo_error(q, fit$beta)$cvm
    }, start = nearest_candidate(hs, bp$h), search = bandwidth_search(prob))
    if (abs(log(ch$h / bp$h)) > 1e-12) {
      bp$h <- ch$h
      fit <- finish(fit$beta)
    }
  }
  if (isTRUE(fit$zero)) {
    flat <- flat_count(engine_at(bp, beta, 0, normal = FALSE))
    stop_arg("sindex: the unpenalised direction is zero",
             if (flat > 0L) paste0(": ", flat, " of ", n, " local fits have no ",
                                   "spread at h = ", signif(bp$h, 4),
                                   "; increase `h`")
             else "; give another `init`")
  }
  list(fit = fit, h = bp$h, start = beta, start_method = names(cands)[k],
       start_crit = stats::setNames(replace(crit, merged, NA_real_), names(cands)))
}

# The weights of the adaptive lasso.  They come from a first, plain lasso
# path: its fit of smallest leave-one-out error keeps the variables that
# matter with coefficients of their size and shrinks the others to or
# towards zero, which the second path then penalises in inverse proportion
# (a first unpenalised fit would give every noise variable a weight of the
# size of its noise, and let it enter with the signal).  Variables the first
# fit sets to zero stay out.  With at least half as many candidates as
# observations, wide_adaptive_weights() takes one step more.  Returns the
# weights (largest 1) and the unpenalised direction restricted to the
# variables kept.
adaptive_weights <- function(prob, beta_u) {
  if (2 * ncol(prob$x) >= sum(prob$w > 0)) return(wide_adaptive_weights(prob, beta_u))
  plain_weights(prob, beta_u)
}

# The weights from the first, plain path (see adaptive_weights()).
plain_weights <- function(prob, beta_u) {
  # The first path needs no exact scale: it starts at the zeroing level of
  # the unpenalised direction, which bounds the scale from above.
  top <- zero_level(prob, beta_u)
  fr <- default_fractions(10L)[-1L]
  wp <- walk_path(loose(prob), fr * top, beta_u)
  e <- vapply(path_loo(prob, wp$beta), `[[`, 0, "cvm")
  e[!wp$info$converged | wp$info$zero] <- NA
  k <- if (all(is.na(e))) length(fr) else which.min(e)
  om <- abs(wp$beta[, k])
  if (!any(om > 0)) om <- abs(beta_u)
  om <- om / max(om)
  list(omega = om, beta = unit(beta_u * (om > 0)))
}

# The adaptive weights with about as many candidates as observations or
# more: a second adaptive step (as the multi-step adaptive lasso of
# Buehlmann and Meier, 2008).  The errors of the link that choose the
# plain path's fit hold its direction fixed, and once the direction has
# free coefficients of the order of n they fall as it gains them (n = 150,
# p = 200: the first path's choice kept 72 to 187 variables), so its
# weights let most noise variables in, and the penalised path entered with
# 5 to 8 of them at once (the entry of a unit direction is abrupt: near the
# penalty scale the whole direction is rebuilt, and every variable of a
# similar weight enters together).  So the path with those weights is
# walked once, its fit chosen as the default fit's is (choose_bic() on the
# winsorised errors that charge for the direction's fit), and its
# coefficients are the weights: variables it leaves out stay out, and
# those it kept with small coefficients enter last.  Where that path
# cannot be walked or nothing is chosen, the plain weights stand.
wide_adaptive_weights <- function(prob, beta_u) {
  aw <- plain_weights(prob, beta_u)
  q <- prob
  q$omega <- aw$omega
  sc <- tryCatch(penalty_scale(q, aw$beta), sparseindex_error = function(e) NULL)
  if (is.null(sc)) return(aw)
  fr <- default_fractions(ctl(prob)$nlambda, ctl(prob)$lambda_min_ratio)
  wp <- tryCatch(walk_path(loose(q), fr * sc$level, sc$beta, sc$level,
                           entry = !isTRUE(sc$fitted)),
                 sparseindex_error = function(e) NULL)
  if (is.null(wp)) return(aw)
  e <- choice_errors(path_loo(q, wp$beta, error = joint_loo), q)
  nz <- colSums(wp$beta != 0)
  k <- choose_bic(e, nz, wp$info$converged & !wp$info$zero, sum(prob$w), ncol(prob$x))
  if (is.na(k)) return(aw)
  om <- abs(wp$beta[, k])
  om <- om / max(om)
  list(omega = om, beta = unit(beta_u * (om > 0)))
}

# The path of a problem from its unpenalised direction beta_u: the adaptive
# weights, the penalty scale (unless absolute `levels` are given) and the
# fits at the penalty fractions, each started from the one before, with
# their relaxed refits.  `start`: a direction the fits start from instead
# (through entry_direction(), as the first fits of a path do), with
# `fractions` the one fraction asked for: the replicates of a bootstrap
# start at their level from the fitted direction, which lies within the
# sampling error of theirs, instead of walking down the path to it.
path_fits <- function(prob, beta_u, fractions, adaptive, relax, levels = NULL,
                      level_max = Inf, walk_tol = prob$tol, start = NULL) {
  if (adaptive) {
    aw <- adaptive_weights(prob, beta_u)
    prob$omega <- aw$omega
    beta_u <- aw$beta
  }
  entry <- TRUE
  if (is.null(levels)) {
    sc <- penalty_scale(prob, beta_u)
    levels <- fractions * sc$level
    lmax <- sc$level
    warm <- sc$beta
    # The path goes on from the fit at the lower end of the scale's bracket.
    entry <- !isTRUE(sc$fitted)
  } else {
    # Given levels (those of another fit of the same data, as in the folds
    # of a cross-validation): at and above that fit's scale the fit is zero,
    # as it is there.
    lmax <- level_max
    warm <- beta_u
  }
  if (!is.null(start)) {
    warm <- start
    entry <- TRUE
  }
  wp <- walk_path(loose(prob, walk_tol), levels, warm, lmax, relax = relax,
                  entry = entry)
  c(wp, list(levels = levels, level_max = lmax, omega = prob$omega,
             prob = prob, fraction = fractions))
}

# The choice along a path by an information criterion on the leave-one-out
# errors of the whole fit (joint_loo(): the link's errors with the
# direction's own fit to the same observations charged for through the hat
# matrix of the linearised fit):
#   n log(MSE) + (log(n) - 2) k + 2 gamma log(choose(p, k)),
# k the number of selected variables, n the sum of the weights.  A
# leave-one-out error is about RSS / n (1 + 2 df / n), so n log of it
# already charges 2 for each degree of freedom, the AIC's charge; log(n) - 2
# more per variable makes that the BIC's, log(n), for the direction's
# coefficients (where the direction is well determined this is the former
# criterion, n log of the link's errors plus log(n) k, up to a constant).
# The errors
# of the link alone hold the direction fixed; once it has about as many free
# coefficients as observations it interpolates them, those errors fall
# towards 0 and no charge per variable outweighs n log of them (n = 150,
# p = 200: from 0.05 with 4 variables to 0.0003 with 130).  The joint errors
# rise instead, and reach infinity where the fit interpolates.  The last
# term is the extended BIC of Chen and Chen (2008), which charges for
# searching among the choose(p, k) supports of size k.  With p < n, gamma =
# max(0, 1 - log(n) / (2 log(p))), the smallest value at which it selects
# consistently with p growing as a power of n: 0 while p <= sqrt(n) (the
# plain BIC), about 1/2 near p = n.  With p >= n, gamma = 1, their choice
# for p >> n: at half that charge one replication in ten of a p = 200,
# n = 150 design kept 30 to 40 variables.
choose_bic <- function(cvm, nz, usable, nobs, p = max(nz)) {
  gamma <- if (p >= nobs) 1 else if (p > 1) max(0, 1 - log(nobs) / (2 * log(p))) else 0
  bic <- nobs * log(cvm) + max(log(nobs) - 2, 0) * nz + 2 * gamma * lchoose(p, nz)
  bic[!usable | !is.finite(bic)] <- NA
  if (all(is.na(bic))) NA_integer_ else which.min(bic)
}

# The errors that choose_bic() compares, from the leave-one-out errors `cv`
# of the fits along a path (a list as path_loo() returns): per fit the
# weighted mean of the squared errors with those above their weighted 95%
# quantile set to it, as the one-standard-error rule of cv.sindex() does.
# An observation isolated at an end of the index is predicted by a line
# extrapolated from neighbours several bandwidths away, and on a steep link
# its one error can be thousands of times the others' (a cubic link, n =
# 150, p = 200: 34500 against a 95% quantile of 0.2, on the standardised
# response), so that the means along the path jump by factors of 100 with
# which of the sparse fits leaves one observation out there, and the
# criterion takes a dense fit that happens to bring it in (21 variables
# where four is the truth).  Winsorised, such an observation still counts,
# as the largest of the ordinary errors.  A fit that interpolates an
# observation (an infinite mean) keeps it: it is not a candidate.  This
# is done where there are at least half as many candidate variables as
# observations (`prob`'s p and positive weights), where a sparse fit that
# leaves such an observation out competes with dense ones that can bend
# the index to bring it in; with fewer, the plain means are kept (the
# winsorised ones chose other supports in 1 to 6 of 20 replications of
# each design of bench/selection.R, exact as often in all, without a
# gain in the direction).
choice_errors <- function(cv, prob) {
  w <- prob$w
  if (2 * ncol(prob$x) < sum(w > 0)) return(vapply(cv, `[[`, 0, "cvm"))
  vapply(cv, function(e) {
    if (!is.finite(e$cvm) || is.null(e$e2)) return(e$cvm)
    v <- e$e2
    ok <- is.finite(v) & w > 0
    if (!any(ok)) return(e$cvm)
    weighted_error(pmin(v, weighted_quantile(v[ok], w[ok], 0.95)), w)$cvm
  }, 0)
}

# The warnings of a chosen sparse fit with k of p variables on n
# observations that a user can act on: more than half of min(n, p)
# variables, when there are at least half as many candidates as
# observations (so many free coefficients can fit the noise of as many
# observations; with fewer candidates, keeping most of them is ordinary);
# or, when the lasso chooses among `candidates` >= n - 1 variables (all p,
# or those the adaptive weights keep), a choice at the smallest penalty of
# the grid (`at_edge`, the fraction `fraction`), where the unpenalised fit
# is not determined and the best penalty may lie beyond the grid.  With
# fewer candidates the fit at the edge is determined, and the choice of the
# least penalty on a support the whole path keeps is ordinary.
selection_warning <- function(who, k, n, p, at_edge, fraction, candidates = p) {
  if (k > min(n, p) / 2 && 2 * p >= n)
    warning(who, ": the chosen fit keeps ", k, " of ", p, " variables, more ",
            "than half of min(n, p) = ", min(n, p), ": a direction with so many ",
            "free coefficients can fit the noise of ", n, " observations; ",
            "compare the fits of cv.sindex() or give a larger `penalty`",
            call. = FALSE)
  else if (at_edge && candidates >= n - 1L)
    warning(who, ": the chosen penalty is the smallest of the grid (",
            signif(fraction, 3), ") with p = ", p, " predictors for n = ", n,
            " observations, where the unpenalised fit is not determined; ",
            "the best penalty may lie beyond it: check with cv.sindex() or ",
            "give `penalty`", call. = FALSE)
  invisible(NULL)
}

# The penalised fit: the path down to the requested fractions.  `penalty`
# NULL walks the default path and chooses its level by choose_bic(); one
# fraction walks the default path down to it; several give the whole path.
# With `h_free` (no bandwidth given) a single fit and its path then share
# the bandwidth that shared_bandwidth() settles on.
penalised_fit <- function(prob, beta_u, penalty, adaptive, relax,
                          h_free = FALSE, start = NULL) {
  fr_default <- default_fractions(ctl(prob)$nlambda, ctl(prob)$lambda_min_ratio)
  if (length(penalty) != 1L) start <- NULL
  fr <- if (is.null(penalty)) fr_default
        else if (!is.null(start)) penalty
        else if (length(penalty) == 1L) c(fr_default[fr_default > penalty], penalty)
        else sort(unique(penalty), decreasing = TRUE)
  # A path asked for is walked at `tol`; a path walked only to choose one
  # fit from is walked loosely, and the fit chosen finished at `tol`.
  one <- length(penalty) <= 1L
  wp <- path_fits(prob, beta_u, fr, adaptive, relax,
                  walk_tol = if (one) ctl(prob)$choice_tol else prob$tol,
                  start = start)
  prob <- wp$prob
  # The errors along the path choose the level of a default fit; at a given
  # fraction they are only a record of the path, which the replicates of a
  # bootstrap do without (path_errors = FALSE).
  errors <- is.null(penalty) || !one || ctl(prob)$path_errors
  if (errors) {
    cv <- path_loo(prob, wp$relaxed, error = joint_loo)
    cvm <- vapply(cv, `[[`, 0, "cvm")
    cvsd <- vapply(cv, `[[`, 0, "cvsd")
  } else cvm <- cvsd <- rep(NA_real_, length(fr))
  nz <- colSums(wp$relaxed != 0)
  usable <- wp$info$converged
  k <- if (is.null(penalty)) {
    ch <- choose_bic(choice_errors(cv, prob), nz, usable, sum(prob$w), ncol(prob$x))
    if (is.na(ch)) length(fr) else ch
  } else length(fr)
  if (is.null(penalty)) {
    selection_warning("sindex", nz[[k]], sum(prob$w > 0), ncol(prob$x),
                      k == length(fr), fr[k], candidates = sum(prob$omega > 0))
    first <- which(nz > 0)[1L]
    better <- which(nz > 0 & is.finite(cvm) & cvm < cvm[k])
    if (nz[[k]] == 0 && !is.na(first) && nz[[first]] > sum(prob$w > 0) / 2)
      warning("sindex: the constant model is chosen because the path is dense ",
              "from its first fit (", nz[[first]], " variables at fraction ",
              signif(fr[first], 3), "), whose direction fits the noise: the ",
              "start direction may be poor (an even link, say); give `init` ",
              "or try cv.sindex()", call. = FALSE)
    else if (nz[[k]] == 0 && length(better))
      warning("sindex: the constant model is chosen, although the fit with ",
              nz[[better[1L]]], " variables (fraction ", signif(fr[better[1L]], 3),
              ") has a smaller leave-one-out error; the charge for its ",
              "variables outweighed the gain. Compare with cv.sindex(), or ",
              "give that `penalty`", call. = FALSE)
  }
  if (one && prob$tol < ctl(prob)$choice_tol) {
    wp <- finish_level(prob, wp, k, relax)
    if (errors) {
      e <- joint_loo(prob, wp$relaxed[, k])
      cvm[k] <- e$cvm
      cvsd[k] <- e$cvsd
    }
  }
  path <- list(fraction = fr, level = wp$levels, beta = wp$beta,
               relaxed = wp$relaxed, relax = relax, info = wp$info,
               cvm = report_errors(cvm, prob$yscale),
               cvsd = report_errors(cvsd, prob$yscale), chosen = k, level_max = wp$level_max,
               omega = prob$omega, h = prob$h)
  fit <- wp$rfits[[k]]
  out <- list(fit = fit, beta = fit$beta, path = path, penalty = fr[k], prob = prob)
  if (h_free && one) out <- shared_bandwidth(out, beta_u, penalty, adaptive, relax)
  out
}

# The bandwidth that the path of a sparse fit and the fit itself share.  The
# path is first walked at the bandwidth chosen for the unpenalised direction
# on all p variables; the variables selected there may call for another,
# which support_bandwidth() chooses for their support.  A bandwidth is
# absolute on the index, and the index of a sparse direction can spread far
# more or less than that of the unpenalised one: with correlated predictors
# the spread of x b is sqrt(b' R b), R their correlation matrix, anywhere
# between the square roots of its smallest and largest eigenvalues (on
# longley a factor of about 200).  A bandwidth fitted to one direction can
# then be many times too small for the others; the local lines of every
# sparse level fit the noise, their leave-one-out errors are about those of
# the constant model, and the choice is (nearly) empty.  So when the
# support's bandwidth is more than `near` (2) times off the path's -- more
# than a step of the grids these errors choose from, which they cannot tell
# apart -- the path is walked again at the support's bandwidth, from the
# same unpenalised direction, the adaptive weights, the penalty scale and
# the level all found again there; and so on until the support's bandwidth
# is within that factor of a bandwidth already walked, or three paths have
# been walked.  The fit is the level chosen on the last path kept, at its
# bandwidth: the path and the fit share one (`path$h`, the fit's `h`).  When
# the choice is the constant model, the best non-empty level by the same
# criterion asks for its bandwidth in the same way; the constant model
# stands when the path walked there chooses it too.  `path$h_walked` lists
# the bandwidths walked, in order.
shared_bandwidth <- function(res, beta_u, penalty, adaptive, relax,
                             max_walks = 3L, near = 2) {
  walked <- res$prob$h
  repeat {
    path <- res$path
    prob <- res$prob
    zero <- path$info$zero
    k <- path$chosen
    if (zero[k]) {
      # A given fraction is not chosen; without a non-empty level there is
      # no support to ask.
      if (!is.null(penalty)) break
      k <- choose_bic(path$cvm, colSums(path$relaxed != 0),
                      path$info$converged & !zero, sum(prob$w))
      if (is.na(k)) break
    }
    fit_k <- if (k == path$chosen) res$fit else
      list(beta = path$relaxed[, k], zero = FALSE, converged = path$info$converged[k])
    sb <- support_bandwidth(prob, path$beta[, k], path$level[k], relax, fit_k)
    if (any(abs(log(sb$h / walked)) < log(near)) || length(walked) >= max_walks)
      break
    # The new path starts as the first did, from the unpenalised direction
    # with unit penalty weights (the adaptive ones are found again).
    q <- prob
    q$h <- sb$h
    q$omega <- rep(1, ncol(q$x))
    again <- tryCatch(penalised_fit(q, beta_u, penalty, adaptive, relax),
                      sparseindex_error = function(e) NULL)
    if (is.null(again)) break
    walked <- c(walked, sb$h)
    # A constant model again: nothing is gained by the other bandwidth.
    if (zero[path$chosen] && again$path$info$zero[again$path$chosen]) break
    res <- again
  }
  res$path$h_walked <- walked
  res
}

# The bandwidth that suits the variables a path selected (shared_bandwidth()
# walks the path again there when it is far from the path's own): among
# 0.5 to 32 times Silverman's rule at the selected index (and the
# bandwidth of the selection itself), the one at which the fit on the
# selected support -- its relaxed refit, or the lasso at the chosen level --
# has the smallest leave-one-out error with the direction's own fit
# included (joint_loo()), the larger bandwidth among equal errors.  The
# bandwidth of the selection was chosen for the unpenalised direction on
# all p variables by errors that hold it fixed; on the k variables kept,
# the errors that charge for the k - 1 free coefficients can tell a link
# that the data support from one that bends to the noise, and at 32 times
# the rule the local lines are nearly one line (the linear index model on
# the selected variables), which the choice falls back to when the data
# support nothing more curved.  `beta` is the penalised direction at
# `level`, `fit` the fit at the bandwidth of the selection.  The candidates
# are fitted to 1e-4 and the chosen one finished at the problem's `tol`;
# choose_bandwidth() searches them from the bandwidth of the selection.
support_bandwidth <- function(prob, beta, level, relax, fit) {
  refit <- function(q, b) tryCatch(
    if (relax) relaxed_fit(q, b) else fit_level(q, level, b),
    sparseindex_error = function(e) NULL)
  usable <- function(r) !is.null(r) && !isTRUE(r$zero) && isTRUE(r$converged)
  cc <- ctl(prob)
  h0 <- default_h(prob, beta)
  # The first candidate is the bandwidth of the selection, where the fit is
  # at hand; the search descends from it and from the rule at the selected
  # index.
  hs <- c(prob$h, if (is.finite(h0) && h0 > 0) bandwidth_grid(h0, cc$h_mult))
  starts <- unique(c(1L, if (length(hs) > 1L) 1L + nearest_candidate(hs[-1L], h0)))
  at <- function(hj) {
    q <- prob
    q$h <- hj
    q
  }
  if (!joint_needed(prob, beta)) {
    # Few free coefficients for the observations: the errors of the direction's
    # own fit add under 2% (joint_loo() returns those of the link), and a
    # direction refitted at each candidate would move by less than the errors
    # can tell apart.  The candidates are compared at `beta`, as in a single
    # pass of the engine each, and only the chosen one is refitted.
    j <- choose_bandwidth(hs, function(j) loo_error(at(hs[j]), fit$beta)$cvm,
                          start = starts, search = bandwidth_search(prob))$j
    if (j == 1L) return(list(h = prob$h, fit = fit))
    r <- refit(at(hs[j]), fit$beta)
    if (!usable(r)) return(list(h = prob$h, fit = fit))
    return(list(h = hs[j], fit = r))
  }
  fits <- vector("list", length(hs))
  j <- choose_bandwidth(hs, function(j) {
    q <- at(hs[j])
    r <- if (j == 1L) fit else refit(loose(q), beta)
    if (!usable(r)) return(Inf)
    fits[[j]] <<- r
    joint_loo(q, r$beta)$cvm
  }, start = starts, search = bandwidth_search(prob, costly = TRUE))$j
  if (j == 1L) return(list(h = prob$h, fit = fit))
  q <- at(hs[j])
  r <- if (prob$tol < cc$choice_tol) refit(q, fits[[j]]$beta) else fits[[j]]
  if (!usable(r)) return(list(h = prob$h, fit = fit))
  list(h = hs[j], fit = r)
}

# Stops when local lines of a fit at its final index have no spread at its
# bandwidth.  The line at observation j rests on its neighbours' kernel
# weights; where the nearest other observation lies more than 8 bandwidths
# away, every such weight is below e^-32 (about 1e-14) of j's own, the line's
# spread in the index is below the resolution of the sums, and its slope is
# undefined (the fast engine then returns NaN; the exact one, whose weights
# underflow only beyond 38 bandwidths, a secant through next to nothing).
# Both engines are held to the same test, the gap to the nearest neighbour,
# and to the engine's own: a slope it leaves undefined.  A fit that went on
# from there would report undefined slopes at some observations and lines
# through one or two points at others, whose slopes run to hundreds of times
# the link's either way, so that neither the direction nor its sign would
# mean anything.  With the bandwidth given, the remedy is the user's.
check_spread <- function(prob, fit) {
  if (is.null(fit) || isTRUE(fit$zero) || all(fit$beta == 0)) return(invisible())
  pos <- prob$w > 0
  u <- drop(prob$x %*% fit$beta)
  us <- sort(u[pos])
  gap <- diff(us)
  nearest <- pmin(c(Inf, gap), c(gap, Inf))
  flat <- sum(nearest > 8 * prob$h)
  if (flat == 0L) {
    E <- engine_step(u, prob$y, NULL, prob$w, prob$h, NULL, normal = FALSE,
                     engine = prob$engine, workspace = prob$workspace)
    flat <- sum(!is.finite(E$b[pos]))
  }
  if (flat > 0L)
    stop_arg("sindex: ", flat, " of ", sum(pos), " local fits have no ",
             "spread at h = ", signif(prob$h, 4), "; increase `h`")
  invisible()
}

# Says that a fit is the constant model.  At penalty fraction 1 that is the
# fit by definition, and at any level it can be what the data support; but
# where a linear fit of y on the predictors already explains more than half
# of the spread (adjusted R-squared, so that many predictors on noise do not
# count), a constant model discards a signal that any index would keep, and
# it is a warning, not a message.
zero_fit_condition <- function(penalty, prob) {
  head <- paste0("sindex: at penalty ", signif(penalty, 4), " the direction ",
                 "is zero: the fit is the constant model (the weighted mean of y)")
  r2 <- if (isTRUE(penalty < 1)) linear_r2(prob$x, prob$y, prob$w) else NA_real_
  if (isTRUE(r2 > 0.5))
    warning(head, ", although a linear fit explains ", round(100 * r2),
            "% of the variance of y (adjusted R-squared); give a smaller ",
            "`penalty`", if (nrow(prob$x) > 500L) " or `tune_rows = Inf`",
            call. = FALSE)
  else message(head)
}

# The adjusted R-squared of the weighted least-squares fit of y on x with an
# intercept; NA when there are too few observations with positive weight
# for it (or the fit is singular).
linear_r2 <- function(x, y, w) {
  pos <- w > 0
  n <- sum(pos); p <- ncol(x)
  if (n <= p + 1L) return(NA_real_)
  sw <- sqrt(w[pos])
  fit <- tryCatch(stats::lm.wfit(cbind(1, x[pos, , drop = FALSE]), y[pos], w[pos]),
                  error = function(e) NULL)
  if (is.null(fit) || fit$rank < p + 1L) return(NA_real_)
  ybar <- sum(w[pos] * y[pos]) / sum(w[pos])
  tss <- sum((sw * (y[pos] - ybar))^2)
  rss <- sum((sw * fit$residuals)^2)
  if (!(tss > 0)) return(NA_real_)
  1 - (rss / (n - p - 1)) / (tss / (n - 1))
}

# The "sindex" object of a finished fit: the direction oriented so that the
# link increases on average along the index, on both scales, the link at the
# training index on the scale of y, and what was done to get there.
finish_fit <- function(r, prob, pr, base, res, cl, method, penalty, weights,
                       control = NULL) {
  if (!is.null(res$prob)) prob <- res$prob
  n <- nrow(prob$x)
  beta <- r$beta
  vnames <- pr$vnames
  zero <- isTRUE(r$zero) || all(beta == 0)
  w <- prob$w
  if (zero) {
    zero_fit_condition(penalty, prob)
    index <- rep(0, n)
    level <- rep(sum(w * prob$y) / sum(w), n)
    slope <- rep(0, n)
    coefficients <- rep(0, length(beta))
  } else {
    index <- drop(prob$x %*% beta)
    link <- engine_link(index, prob$y, w, prob$h, index, extrapolate = FALSE,
                        engine = prob$engine)
    s <- orientation(beta, link$slope, w)
    beta <- s * beta
    index <- s * index
    level <- link$level
    slope <- s * link$slope
    if (!all(is.finite(level)))
      stop_arg("sindex: the fitted link is not finite at the final index; ",
               "increase `h`")
    coefficients <- unit(beta / pr$scale)
  }
  names(coefficients) <- names(beta) <- vnames
  names(index) <- rownames(prob$x)
  fitted <- stats::setNames(pr$ycenter + pr$yscale * level, rownames(prob$x))
  y <- pr$ycenter + pr$yscale * prob$y
  res_y <- stats::setNames(y - fitted, rownames(prob$x))
  names(y) <- rownames(prob$x)
  if (!zero && !r$converged)
    warning(unconverged_message(r, prob$maxit, prob$tol), call. = FALSE)
  lev <- if (method == "sim") NA_real_ else res$path$level[res$path$chosen]
  lmax <- if (method == "sim") NA_real_ else res$path$level_max
  # Absolute levels on the scale of y: lambda as c, the square of y; tau as
  # the slopes, y itself.
  yunit <- if (method == "smave") pr$yscale^2 else pr$yscale
  structure(list(
    coefficients = coefficients, beta = beta, index = index,
    fitted.values = fitted, residuals = res_y,
    slope = pr$yscale * slope, h = prob$h,
    penalty = if (method == "sim") 0 else penalty,
    lambda = if (method == "smave") lev * yunit else NA_real_,
    tau = if (method == "plix") lev * yunit else NA_real_,
    penalty_max = lmax * yunit, method = method,
    standardize = pr$standardize, center = pr$center, scale = pr$scale,
    x = prob$x, y = y, weights = weights, engine = prob$engine,
    adaptive = if (method == "sim") NA else !all(prob$omega == 1),
    omega = stats::setNames(prob$omega, vnames),
    start = stats::setNames(base$start, vnames),
    start_method = base$start_method, start_crit = base$start_crit,
    path = res$path, tuning = base$tuning, control = control, zero = zero,
    iterations = r$iterations, converged = isTRUE(r$converged),
    change = r$change, damped = isTRUE(r$damped), tol = prob$tol,
    maxit = prob$maxit, rss = sum(w * res_y^2), nobs = n,
    call = cl), class = "sindex")
}

# The sign of a direction: the one along which the fitted link increases on
# average (the weighted mean of its slopes is positive), a rule on the
# index itself and so the same on either scale of the predictors.  When the
# link is nearly symmetric (the mean slope is under a tenth of the mean
# absolute slope, as for an even link) the sign is not determined by the
# link, and the largest absolute coefficient on the standardised scale is
# made positive instead.
orientation <- function(beta, slope, w) {
  ok <- is.finite(slope)
  m <- sum(w[ok] * slope[ok])
  a <- sum(w[ok] * abs(slope[ok]))
  if (a > 0 && abs(m) > 0.1 * a) return(sign(m))
  if (beta[which.max(abs(beta))] < 0) -1 else 1
}

# Stops when a spread lies outside the range in which the fit's products of
# two such quantities stay finite and normal.
check_magnitude <- function(value, what, fix) {
  if (!is.finite(value) || value > 1e100 || value < 1e-100)
    stop_arg(what, " is ", format(value, digits = 3), ", outside [1e-100, ",
             "1e100], where the fit's products overflow or underflow; rescale ",
             fix)
}


#' @rdname sindex
#' @param formula a model formula `response ~ predictors`.
#' @param data a data frame holding the variables of `formula`.
#' @param subset optional expression selecting the observations to use.
#' @param weights optional non-negative observation weights (for the formula
#'   method, evaluated in `data` as in [lm()]); see Weights.
#' @param na.action function for missing values (default
#'   `getOption("na.action")`).
#' @export
sindex.formula <- function(formula, data, subset, weights, na.action, ...) {
  cl <- match.call()
  cl[[1L]] <- as.name("sindex")
  mf <- match.call(expand.dots = FALSE)
  m <- match(c("formula", "data", "subset", "weights", "na.action"), names(mf), 0L)
  mf <- mf[c(1L, m)]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  mt <- attr(mf, "terms")
  check_formula_terms(mt)
  family <- list(...)[["family"]] %||% "gaussian"
  d <- model_xy(mf, binary = identical(family, "binomial"))
  x <- d$x
  fit <- sindex.default(x, d$y, weights = stats::model.weights(mf), ...)
  fit$call <- cl
  fit$terms <- mt
  fit$xlevels <- .getXlevels(mt, mf)
  fit$contrasts <- attr(x, "contrasts")
  fit$na.action <- attr(mf, "na.action")
  fit
}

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
