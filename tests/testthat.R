library(testthat)
library(sparseindex)

test_check("sparseindex")
