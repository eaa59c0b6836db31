# Both directions allowed: only the cycle check can catch the pair.
set(TAVIN_LAYOUT_LEVELS exif=2 jpeg=2)
set(TAVIN_LAYOUT_SIBLINGS exif>jpeg jpeg>exif)
