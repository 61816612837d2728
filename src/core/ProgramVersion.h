#pragma once

// The program's version, one text for every place that shows it: the start-up banner, the user agent of
// transfers, the version answers of the endpoints. It lives at the bottom so that every layer can name it.

inline constexpr char ProgramVersion[] = "10.0.5.50";
