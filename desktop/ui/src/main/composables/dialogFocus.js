// Where the keyboard starts in a dialog that has just opened: the control
// the dialog marks with `data-autofocus` (the close dialog's safe choice,
// the preferences' first section), else its first text field, else its
// first control. `controls` are the dialog's focusable controls in order.
const TEXT_FIELD = 'input:not([type]), input[type="text"], input[type="number"], input[type="search"], input[type="email"], input[type="url"], input[type="password"], select, textarea'

export const isTextField = (el) => !!el && el.matches(TEXT_FIELD) && !el.readOnly

export function startControl(controls) {
  return controls.find((el) => el.hasAttribute('data-autofocus')) || controls.find(isTextField) || controls[0] || null
}

// Whether a start control is for good: a marked control or a field. A mere
// first control (a button) gives way to a field that the dialog draws a
// moment later, while its content is still arriving.
export const isFinalStart = (el) => !!el && (el.hasAttribute('data-autofocus') || isTextField(el))
