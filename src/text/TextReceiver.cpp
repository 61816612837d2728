// The instances of the text receivers that the system uses.

#include "text/TextReceiver.h"

template class UTextReceiver<UTF8>;
template class UTextReceiver<UTF16>;
template class UTextReceiver<UTF32>;
template class UTextReceiver<USAscii>;
template class UTextReceiver<Latin1>;
template class UTextReceiver<Binary8Bit>;
template class UTextReceiver<IANANamedTextEncoding>;

template class UStringBuilder<UTF8>;
template class UStringBuilder<UTF16>;
template class UStringBuilder<UTF32>;
template class UStringBuilder<Binary8Bit>;
template class UStringBuilder<IANANamedTextEncoding>;

template class UStringReceiver<CopiedUString<UTF8>>;
template class UStringReceiver<AutoUString<UTF8>>;
template class UStringReceiver<AutoUString<IANANamedTextEncoding>>;

template class TextEncodingDataLabeller<UTF8>;
template class TextEncodingDataLabeller<USAscii>;
template class TextEncodingDataLabeller<Latin1>;
template class TextEncodingDataLabeller<IANANamedTextEncoding>;

template class UTextConcatenator<UTF8>;
