// Colour and radius overrides handed to the component kit's provider.
export const themeOverrides = {
  common: {
    primaryColor: '#4f8cff',
    primaryColorHover: '#669dff',
    primaryColorPressed: '#3874e0',
    primaryColorSuppl: '#4f8cff',
    borderRadius: '8px',
  },
  Button: {
    borderRadiusMedium: '8px',
  },
  Card: {
    borderRadius: '12px',
  },
}
