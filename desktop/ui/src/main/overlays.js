// Dialog components by overlay type. A type without a component shows an
// empty dialog; each dialog registers itself here as it is written.
export const overlayComponents = {}
