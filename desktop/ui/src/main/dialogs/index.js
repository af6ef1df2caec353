// Dialog components by overlay type; each dialog registers itself here as
// it is written. A type without a component shows nothing (an empty modal
// would only block the page).
export const overlayComponents = {}
