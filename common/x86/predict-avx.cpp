#include "common/x86/predict.h"

#include <string.h>

#include <immintrin.h>

namespace {

#include "common/x86/predict-sse.h"

} // namespace

void qenc_predict_16x16_p_avx( pixel *src )
{
    predict_16x16_p( src );
}
