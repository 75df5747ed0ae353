# One data set and a group label as the two groups of dtrace() and
# cv_dtrace(): a matrix or data frame with observations in rows, or a
# SummarizedExperiment with features in rows, split by a two-level factor.

# The two groups of a call, from the arguments as the user gave them.
#
# How the second argument is told apart: `group` is only ever taken by
# name. With `group` given, `x1` is the one data set and `x2` must be
# missing; without it, `x1` and `x2` are the two groups as before (data
# matrices, or covariance matrices with `n`). A vector or factor in the
# place of `x2` is refused with a pointer to `group =`, rather than being
# read as a one-column matrix. Returns the two data sets and, for a split,
# the labels of the two groups (NULL otherwise).
split_input <- function(x1, x2, x2_missing, n, group, assay, call) {
  # (x2 = NULL, as a program may pass it, is no second group either)
  x2_missing <- x2_missing || is.null(x2)
  is_se <- is_summarized_experiment(x1)
  if (is.null(group)) {
    if (is_se) {
      abort("a SummarizedExperiment holds both groups: say which samples are which with 'group', a column of its colData or a factor over its samples (columns), e.g. dtrace(se, group = \"condition\")", call)
    }
    if (!is.null(assay)) {
      abort("'assay' picks an assay of a SummarizedExperiment given as 'x1' with 'group'", call)
    }
    if (x2_missing) {
      abort("the second group is missing: give two data matrices, dtrace(x1, x2), or one matrix and a group label, dtrace(x, group = g)", call)
    }
    if (is_label_vector(x2)) {
      abort(sprintf("'x2' is %s, not a data matrix: a group label is given by name, dtrace(x, group = <labels>)",
                    describe_label(x2)), call)
    }
    return(list(x1 = x1, x2 = x2, labels = NULL))
  }
  if (!x2_missing) {
    abort("give either two groups 'x1' and 'x2', or one data set 'x1' split by 'group', not both", call)
  }
  if (!is.null(n)) {
    abort("'n' goes with two covariance matrices; with 'group', 'x1' holds the observations (rows) of both groups", call)
  }
  if (is_se) {
    d <- se_data(x1, group, assay, call)
  } else {
    if (!is.null(assay)) {
      abort(sprintf("'assay' picks an assay of a SummarizedExperiment; 'x1' is %s", describe(x1)), call)
    }
    d <- frame_data(x1, group, call)
  }
  g <- check_group(d$group, nrow(d$x), d$what, call)
  x <- d$x
  list(x1 = x[g$index == 1L, , drop = FALSE], x2 = x[g$index == 2L, , drop = FALSE],
       labels = g$labels, index = g$index)
}

# Folds given as one vector over the observations of the one data set of a
# split (in its order), as the two vectors of the groups' observations.
split_foldid <- function(foldid, index, call) {
  if (length(foldid) != length(index)) {
    abort(sprintf("'foldid' must give the fold of each of the %d observations of the data (or be a list of two vectors, one per group), got %d values",
                  length(index), length(foldid)), call)
  }
  list(foldid[index == 1L], foldid[index == 2L])
}

is_summarized_experiment <- function(x) {
  inherits(x, "SummarizedExperiment")
}

# A vector or factor (of labels), as opposed to a data matrix or frame.
is_label_vector <- function(x) {
  (is.atomic(x) || is.factor(x)) && is.null(dim(x)) && length(x) > 0L
}

describe_label <- function(x) {
  sprintf("a %s of length %d", if (is.factor(x)) "factor" else paste(typeof(x), "vector"),
          length(x))
}

# The data (observations in rows) and labels of a matrix or data frame;
# with a data frame, `group` may name one of its columns, which is then
# taken out of the data.
frame_data <- function(x, group, call) {
  if (is.data.frame(x) && is.character(group) && length(group) == 1L &&
      nrow(x) != 1L) {
    if (!(group %in% names(x))) {
      abort(sprintf("'group' = \"%s\" is not a column of the data frame 'x1'; give the labels themselves or one of its columns: %s",
                    group, paste(utils::head(names(x), 10), collapse = ", ")), call)
    }
    return(list(x = x[setdiff(names(x), group)], group = x[[group]],
                what = "observations (rows)"))
  }
  if (!is.matrix(x) && !is.data.frame(x) && !inherits(x, "Matrix")) {
    abort(sprintf("with 'group', 'x1' must be a data matrix or data frame (observations in rows) or a SummarizedExperiment, got %s",
                  describe(x)), call)
  }
  list(x = x, group = group, what = "observations (rows)")
}

# The data of a SummarizedExperiment: features in its rows and samples in
# its columns, so the data matrix is the transpose of the assay; `group`
# names a column of its colData or labels its samples.
se_data <- function(se, group, assay, call) {
  if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    abort("a SummarizedExperiment needs the package SummarizedExperiment (Bioconductor)", call)
  }
  na <- length(SummarizedExperiment::assays(se))
  if (na == 0L) abort("the SummarizedExperiment 'x1' has no assay", call)
  if (is.null(assay)) assay <- 1L
  anames <- SummarizedExperiment::assayNames(se)
  ok <- (is.numeric(assay) && length(assay) == 1L && !is.na(assay) &&
           assay == round(assay) && assay >= 1 && assay <= na) ||
    (is.character(assay) && length(assay) == 1L && assay %in% anames)
  if (!ok) {
    abort(sprintf("'assay' must name one of the assays of 'x1' (%s) or be a number from 1 to %d, got %s",
                  if (length(anames)) paste0("\"", anames, "\"", collapse = ", ") else "unnamed",
                  na, describe_value(assay)), call)
  }
  x <- t(as.matrix(SummarizedExperiment::assay(se, assay)))
  if (is.character(group) && length(group) == 1L && ncol(se) != 1L) {
    cd <- SummarizedExperiment::colData(se)
    if (!(group %in% names(cd))) {
      abort(sprintf("'group' = \"%s\" is not a column of colData(x1); its columns are: %s",
                    group, if (ncol(cd)) paste(utils::head(names(cd), 10), collapse = ", ") else "(none)"),
            call)
    }
    group <- cd[[group]]
  }
  list(x = x, group = group, what = "samples (columns of the SummarizedExperiment)")
}

# The two groups of a label vector: the levels that occur, in the order of
# the factor's levels (or of factor() for other vectors: sorted), the first
# being group 1. Unused levels of a factor are dropped, as a subset of a
# data set keeps them.
check_group <- function(group, n, what, call) {
  if (!is_label_vector(group)) {
    abort(sprintf("'group' must be a factor or vector of labels, one per observation, got %s",
                  describe(group)), call)
  }
  if (length(group) != n) {
    abort(sprintf("'group' has %d labels but the data have %d %s", length(group), n, what), call)
  }
  if (anyNA(group)) {
    abort(sprintf("'group' has %d missing label(s) (NA): leave those observations out first, e.g. x[!is.na(group), ]",
                  sum(is.na(group))), call)
  }
  f <- droplevels(as.factor(group))
  lev <- levels(f)
  if (length(lev) != 2L) {
    shown <- paste0("\"", utils::head(lev, 6), "\"", collapse = ", ")
    abort(sprintf("'group' must have two levels (the first is group 1), got %d: %s%s",
                  length(lev), shown, if (length(lev) > 6) ", ..." else ""), call)
  }
  list(index = as.integer(f), labels = lev)
}

# The folds of the observations that use = "complete.obs" keeps: folds
# given for all the observations of each group (a list of two vectors, or
# one vector over the rows of rbind(x1, x2)) lose those of the
# observations with a missing value, as the observations themselves do.
# Folds of any other length are left for cv_folds() to refuse.
complete_foldid <- function(foldid, x1, x2) {
  n <- c(NROW(x1), NROW(x2))
  if (!is.list(foldid) && length(foldid) == sum(n)) {
    foldid <- list(foldid[seq_len(n[1])], foldid[n[1] + seq_len(n[2])])
  }
  if (!is.list(foldid) || length(foldid) != 2L) return(foldid)
  xs <- list(x1, x2)
  for (k in 1:2) {
    if (length(foldid[[k]]) == n[k]) {
      foldid[[k]] <- foldid[[k]][stats::complete.cases(as.data.frame(as.matrix(xs[[k]])))]
    }
  }
  foldid
}
