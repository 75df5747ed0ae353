// Library initialisation: the table of registered .Call routines.
//
// Each row is MAVREK_ROUTINE(function, number of arguments); the wrapper is
// generated from the function's parameter types (interface/routine.h), which
// fix how each argument is converted. The rows keep the package's fixed
// registration order; the numbers in the comments are the row numbers, and
// each group names the file that holds its functions: src/interface/ for
// rows 1-24, src/interface/workflow/ for rows 25 on.
//
// The table has two tiers. Rows 1-24 are the exact per-entry tier: the
// package's low-level API, each routine one entry, one score or one solver
// run, with its order of summation fixed and checked bit for bit against
// plain-R references; they are also the oracles the tests hold the second
// tier to. Rows 25 on are the workflow tier that the R functions call:
// whole paths, batched de-biasing, the bootstrap and factor services, built
// for speed at the users' sizes and checked against the first tier.
//
// The file sits at the top of src/, with the rest of the interface layer in
// src/interface/: R CMD check warns about a src/ without sources of its own.
#include <R_ext/Rdynload.h>
#include "interface/routine.h"
#include "interface/api_kernels.h"
#include "interface/api_dtrace.h"
#include "interface/api_variance.h"
#include "interface/api_tuning.h"
#include "interface/workflow/api_path.h"
#include "interface/workflow/api_debias.h"
#include "interface/workflow/api_factor.h"
#include "interface/workflow/api_boot.h"
#include "interface/workflow/api_lowrank.h"
#include "interface/workflow/api_precision.h"
#include "interface/workflow/api_select.h"
#include "interface/workflow/api_product.h"

namespace {

const R_CallMethodDef call_entries[] = {
    // ===== the exact per-entry tier: low-level API, oracles of the tests =
    // --- D-trace solver, one ADMM run (api_dtrace) ----------------------
    MAVREK_ROUTINE(callCdtl, 13),                   //  1
    // --- covariance entries (api_variance) -----------------------------
    MAVREK_ROUTINE(V_ij, 4),                        //  2
    MAVREK_ROUTINE(V_ij_f0pi, 3),                   //  3
    // --- symmetric form (M entry: api_kernels; others: api_variance) ---
    MAVREK_ROUTINE(symmM_ij, 5),                    //  4
    MAVREK_ROUTINE(symmMVMt_ij_fast, 8),            //  5
    MAVREK_ROUTINE(symmMVMt_ij_fast_f0pi, 7),       //  6
    MAVREK_ROUTINE(symmAsymVar_fast, 13),           //  7
    MAVREK_ROUTINE(symmAsymVar_fast_f0pi, 11),      //  8
    // --- one-sided forms, left (as above) ------------------------------
    MAVREK_ROUTINE(s1LeftM_ij, 6),                  //  9
    MAVREK_ROUTINE(s1LeftMVMt_ij_fast, 9),          // 10
    MAVREK_ROUTINE(s1LeftMVMt_ij_fast_f0pi, 8),     // 11
    MAVREK_ROUTINE(s1LeftAsymVar_fast, 13),         // 12
    MAVREK_ROUTINE(s1LeftAsymVar_fast_f0pi, 11),    // 13
    // --- one-sided forms, right (as above) -----------------------------
    MAVREK_ROUTINE(s1RightM_ij, 6),                 // 14
    MAVREK_ROUTINE(s1RightMVMt_ij_fast, 9),         // 15
    MAVREK_ROUTINE(s1RightMVMt_ij_fast_f0pi, 8),    // 16
    MAVREK_ROUTINE(s1RightAsymVar_fast, 13),        // 17
    MAVREK_ROUTINE(s1RightAsymVar_fast_f0pi, 11),   // 18
    // --- Kronecker products, dense solve (api_kernels) -----------------
    MAVREK_ROUTINE(kronABx, 3),                     // 19
    MAVREK_ROUTINE(kronABBAx, 3),                   // 20
    MAVREK_ROUTINE(solveCpp, 2),                    // 21
    // --- extended BIC scores (api_tuning) ------------------------------
    MAVREK_ROUTINE(eBIC_glasso_AB_cpp, 6),          // 22
    MAVREK_ROUTINE(eBIC_glasso_ABcol_cpp, 7),       // 23
    // --- v-hat columns (api_variance) ----------------------------------
    MAVREK_ROUTINE(make_v_hats, 4),                 // 24
    // ===== the workflow tier: what the R functions call ==================
    // --- whole paths (workflow/api_path) ---------------------------------
    MAVREK_ROUTINE(cdPathDtl, 9),                   // 25
    // --- batched de-biasing (workflow/api_debias) ------------------------
    MAVREK_ROUTINE(debias_entries, 14),             // 26
    // --- whole paths, continued (workflow/api_path) ----------------------
    MAVREK_ROUTINE(admmPathDtl, 11),                // 27
    // --- factor services: Cholesky pivots (workflow/api_factor) ----------
    MAVREK_ROUTINE(cholPivots, 1),                  // 28
    // --- bootstrap of de-biasing (workflow/api_boot) ----------------------
    MAVREK_ROUTINE(bootMaxima, 3),                  // 29
    MAVREK_ROUTINE(bootMaximaT, 3),                 // 30
    // --- the path from data factors (workflow/api_lowrank) ---------------
    MAVREK_ROUTINE(lowRankPrepare, 3),              // 31
    MAVREK_ROUTINE(lowRankPathDtl, 9),              // 32
    // --- precision estimates: graphical-lasso tuning (workflow/api_precision)
    MAVREK_ROUTINE(glassoEbicPath, 11),             // 33
    // --- the count of false edges of a path (workflow/api_select) --------
    MAVREK_ROUTINE(falseEdgeCounts, 12),            // 34
    // --- whole paths, continued: the solvers' scale (workflow/api_path) ---
    MAVREK_ROUTINE(scaledCovPair, 4),               // 35
    // --- factor services, continued: covariance input (workflow/api_factor)
    MAVREK_ROUTINE(covCheck, 2),                    // 36
    // --- dense products of the de-biasing (workflow/api_product) --------
    MAVREK_ROUTINE(denseProduct, 2),                // 37
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_mavrek(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
