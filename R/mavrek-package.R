#' mavrek: differential networks by the D-trace loss, with inference
#'
#' The compiled core is reached through registered `.Call` routines named
#' `_mavrek_<function>`; see the package's README for a worked example.
#'
#' @keywords internal
#' @useDynLib mavrek, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
