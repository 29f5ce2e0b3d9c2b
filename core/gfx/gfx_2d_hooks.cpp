/*
 * Passes calls from the device layer up to whichever functions the shared record holds, and
 * supplies the fallback when a member is empty. Each forwarding function fetches the record afresh
 * and keeps no state of its own, so a newly installed record takes effect on the next call. The
 * one fallback with real work is the plain unprojection, which multiplies the two matrices,
 * inverts the product and maps the window position back through it.
 */
#include "core/gfx/gfx_2d_hooks.h"

#include <utility>

namespace {

// Callers keep the returned pointer in a local, so the record stays alive until their call through
// it has returned.
std::shared_ptr<const gfx_2d_hooks> gfx_2d_record() { return UTL_services<gfx_2d_hooks>::get(); }

// Gauss-Jordan inversion with partial pivoting; false for a singular matrix.
bool gfx_2d_invert(const double in[16], double out[16])
{
    // Each row holds the input on the left and the identity on the right. The input is
    // column-major, so in[12] lands in work[0][3].
    double work[4][8];
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            work[row][column] = in[column * 4 + row];
            work[row][column + 4] = row == column ? 1.0 : 0.0;
        }
    }
    for (int column = 0; column < 4; ++column) {
        // Taking the largest magnitude on or below the diagonal avoids dividing by a zero or
        // needlessly small pivot, which would magnify rounding errors.
        int pivot = column;
        for (int row = column + 1; row < 4; ++row) {
            const double candidate = work[row][column] < 0 ? -work[row][column] : work[row][column];
            const double best = work[pivot][column] < 0 ? -work[pivot][column] : work[pivot][column];
            if (candidate > best)
                pivot = row;
        }
        // Only an exact zero counts as singular; a nearly singular matrix is still inverted.
        if (work[pivot][column] == 0.0)
            return false;
        if (pivot != column)
            for (int k = 0; k < 8; ++k)
                std::swap(work[pivot][k], work[column][k]);
        const double scale = 1.0 / work[column][column];
        for (int k = 0; k < 8; ++k)
            work[column][k] *= scale;
        // Clearing the column above the pivot as well as below it makes back substitution
        // unnecessary.
        for (int row = 0; row < 4; ++row) {
            if (row == column || work[row][column] == 0.0)
                continue;
            // Copied first, because the loop overwrites work[row][column] when k reaches column.
            const double factor = work[row][column];
            for (int k = 0; k < 8; ++k)
                work[row][k] -= factor * work[column][k];
        }
    }
    // The left half is now the identity, so the right half is the inverse, written back
    // column-major.
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            out[column * 4 + row] = work[row][column + 4];
    return true;
}

}

gfx_buffer* gfx_2d_transform_constants(bool top_left_origin)
{
    const auto record = gfx_2d_record();
    return record->transform_constants ? record->transform_constants(top_left_origin) : nullptr;
}

void gfx_2d_set_top_left_origin(bool top_left_origin)
{
    const auto record = gfx_2d_record();
    if (record->set_top_left_origin)
        record->set_top_left_origin(top_left_origin);
}

bool gfx_2d_reversed_depth(bool device_setting)
{
    const auto record = gfx_2d_record();
    return record->reversed_depth ? record->reversed_depth() : device_setting;
}

bool gfx_2d_unproject(float window_x, float window_y, float depth, const float modelview[16],
    const float projection[16], const int32_t viewport[4], float out[3])
{
    const auto record = gfx_2d_record();
    if (record->unproject)
        return record->unproject(window_x, window_y, depth, modelview, projection, viewport, out);
    return gfx_unproject_plain(window_x, window_y, depth, modelview, projection, viewport, out);
}

gfx_bindable_image* gfx_2d_default_texture()
{
    const auto record = gfx_2d_record();
    return record->default_texture ? record->default_texture() : nullptr;
}

bool gfx_unproject_plain(float window_x, float window_y, float depth, const float modelview[16],
    const float projection[16], const int32_t viewport[4], float out[3])
{
    // Rejected up front because both sizes are divisors below.
    if (viewport[2] <= 0 || viewport[3] <= 0)
        return false;
    double product[16];
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k)
                sum += double(projection[k * 4 + row]) * double(modelview[column * 4 + k]);
            product[column * 4 + row] = sum;
        }
    }
    double inverse[16];
    if (!gfx_2d_invert(product, inverse))
        return false;
    // Maps the viewport and the 0 to 1 depth range onto -1 to 1. With viewport {0, 0, 800, 600},
    // window position (600, 150) at depth 0.5 gives (0.5, -0.5, 0, 1).
    const double ndc[4] = { 2.0 * (double(window_x) - viewport[0]) / viewport[2] - 1.0,
        2.0 * (double(window_y) - viewport[1]) / viewport[3] - 1.0, 2.0 * double(depth) - 1.0, 1.0 };
    double result[4] = {};
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            result[row] += inverse[column * 4 + row] * ndc[column];
    if (result[3] == 0.0)
        return false;
    // The first write to out comes after the last failure check, so a false return leaves it
    // untouched.
    for (int i = 0; i < 3; ++i)
        out[i] = float(result[i] / result[3]);
    return true;
}
