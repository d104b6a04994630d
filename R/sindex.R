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

