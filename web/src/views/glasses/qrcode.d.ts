// The part of the qrcode package the Glasses page uses (the package ships
// no type declarations).
declare module 'qrcode' {
  export interface ToStringOptions {
    type?: 'svg' | 'utf8' | 'terminal';
    margin?: number;
    width?: number;
    errorCorrectionLevel?: 'L' | 'M' | 'Q' | 'H';
  }
  export function toString(text: string, options?: ToStringOptions): Promise<string>;
}
