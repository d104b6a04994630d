# The Boston housing comparison of the vignette: the same five folds of the
# 506 tracts for every method, each method tuned within the training folds
# only; out-of-fold root mean squared error, number of predictors used (mean
# over the folds) and total seconds of the five fits, tuning included.  The
# single-index fits take several seconds each, too long to repeat whenever
# the vignette is built, so this script computes the table once and saves it
# where the vignette reads it:
#
#   R_LIBS=build/rlib Rscript bench/peers-boston.R [--out=vignettes/peers-boston.rds]
#
# Methods (those whose package is not installed are left out and named):
# - lm: the linear model with all 13 predictors;
# - glmnet: cv.glmnet (5 folds inside the training folds), lambda.min;
# - gam: mgcv::gam with a smooth (k = 5) of each predictor but chas,
#   select = TRUE, GCV;
# - MAVE: MAVE::mave.compute(method = "meanMAVE", max.dim = 1) on the
#   standardised predictors, its link by local_linear() at the
#   normal-reference bandwidth;
# - sindex (sim), sindex (smave), sindex (plix): sindex() with its defaults
#   (for the sparse methods the penalty chosen along the default path).

args <- commandArgs(TRUE)
out_file <- sub("^--out=", "", grep("^--out=", args, value = TRUE))
if (!length(out_file)) out_file <- file.path("vignettes", "peers-boston.rds")

suppressPackageStartupMessages(library(sparseindex))
options(sparseindex.threads = 2L)
has <- function(pkg) requireNamespace(pkg, quietly = TRUE)
data(Boston, package = "MASS")
X <- as.matrix(Boston[, -14])
y <- Boston$medv
set.seed(2024)
folds <- sample(rep_len(1:5, nrow(X)))

gam_formula <- medv ~ s(crim, k = 5) + s(zn, k = 5) + s(indus, k = 5) + chas +
  s(nox, k = 5) + s(rm, k = 5) + s(age, k = 5) + s(dis, k = 5) +
  s(rad, k = 5) + s(tax, k = 5) + s(ptratio, k = 5) + s(black, k = 5) +
  s(lstat, k = 5)
sindex_method <- function(m) function(tr, te) {
  f <- suppressWarnings(sindex(X[tr, ], y[tr], method = m))
  list(pred = predict(f, X[te, ]), nvar = sum(coef(f) != 0))
}
methods <- list(
  lm = function(tr, te) {
    f <- lm(medv ~ ., data = Boston[tr, ])
    list(pred = predict(f, Boston[te, ]), nvar = 13)
  },
  glmnet = if (has("glmnet")) function(tr, te) {
    f <- glmnet::cv.glmnet(X[tr, ], y[tr], nfolds = 5)
    list(pred = drop(predict(f, X[te, ], s = "lambda.min")),
         nvar = sum(coef(f, s = "lambda.min")[-1] != 0))
  },
  gam = if (has("mgcv")) function(tr, te) {
    f <- mgcv::gam(gam_formula, data = Boston[tr, ], select = TRUE,
                   method = "GCV.Cp")
    list(pred = predict(f, Boston[te, ]), nvar = 1 + sum(summary(f)$edf > 0.1))
  },
  MAVE = if (has("MAVE")) function(tr, te) {
    Z <- scale(X, colMeans(X[tr, ]), apply(X[tr, ], 2, sd))
    f <- MAVE::mave.compute(Z[tr, ], y[tr], method = "meanMAVE", max.dim = 1)
    b <- f$dir[[1]][, 1]
    u <- drop(Z %*% b)
    h <- 1.06 * sd(u[tr]) * length(tr)^(-1 / 5)
    list(pred = local_linear(u[tr], y[tr], newdata = u[te], h = h)$level,
         nvar = 13)
  },
  `sindex (sim)` = sindex_method("sim"),
  `sindex (smave)` = sindex_method("smave"),
  `sindex (plix)` = sindex_method("plix"))
missing <- names(methods)[vapply(methods, is.null, NA)]
methods <- Filter(Negate(is.null), methods)

res <- t(sapply(methods, function(m) {
  e <- numeric(nrow(X)); nv <- numeric(5); tt <- 0
  for (k in 1:5) {
    te <- which(folds == k); tr <- which(folds != k)
    t0 <- proc.time()[["elapsed"]]
    out <- m(tr, te)
    tt <- tt + proc.time()[["elapsed"]] - t0
    e[te] <- y[te] - out$pred
    nv[k] <- out$nvar
  }
  c(RMSE = sqrt(mean(e^2)), predictors = mean(nv), seconds = tt)
}))
result <- list(table = res, missing = missing,
               version = as.character(utils::packageVersion("sparseindex")),
               R = R.version.string, date = format(Sys.Date()))
print(round(res, 2))
if (length(missing)) cat("Not installed:", toString(missing), "\n")
saveRDS(result, out_file)
cat("Saved", out_file, "\n")
