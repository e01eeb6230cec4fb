#include "quilmar/engine/fft.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace quilmar {

Fft::Fft(std::size_t size) : size_(size), reversed_(size), cos_(size / 2), sin_(size / 2) {
    if (size < 2 || (size & (size - 1)) != 0) throw std::invalid_argument("FFT size must be a power of two");
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < size) ++bits;
    for (std::size_t i = 0; i < size; ++i) {
        unsigned r = 0;
        for (unsigned b = 0; b < bits; ++b)
            if (i & (std::size_t{1} << b)) r |= 1U << (bits - 1 - b);
        reversed_[i] = r;
    }
    for (std::size_t k = 0; k < size / 2; ++k) {
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size);
        cos_[k] = static_cast<float>(std::cos(angle));
        sin_[k] = static_cast<float>(std::sin(angle));
    }
}

void Fft::transform(float* re, float* im, float sign) const {
    for (std::size_t i = 0; i < size_; ++i) {
        const std::size_t r = reversed_[i];
        if (r > i) {
            std::swap(re[i], re[r]);
            std::swap(im[i], im[r]);
        }
    }
    for (std::size_t half = 1; half < size_; half <<= 1) {
        const std::size_t step = size_ / (2 * half);
        for (std::size_t start = 0; start < size_; start += 2 * half) {
            for (std::size_t j = 0; j < half; ++j) {
                const float wr = cos_[j * step];
                const float wi = sign * sin_[j * step];
                const std::size_t a = start + j;
                const std::size_t b = a + half;
                const float tr = re[b] * wr - im[b] * wi;
                const float ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
        }
    }
}

}  // namespace quilmar
