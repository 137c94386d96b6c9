// ES-module face of the CommonJS QR encoder. The build puts this file into the
// encoder's own library chunk, so the CommonJS interop helpers stay inside that
// chunk instead of becoming a separate shared runtime chunk.
import QRCode from 'qrcode'

export const toDataURL = (text, options) => QRCode.toDataURL(text, options)
