// Where the build finds each document font file: the static TrueType faces of two npm packages and
// two Debian font packages. The files are copied into the built page under these names, never kept
// in the repository; the tests read them from the same places.

const INTER = "node_modules/@expo-google-fonts/inter";
const SOURCE_SERIF = "node_modules/@expo-google-fonts/source-serif-4";
const LIBERATION = "/usr/share/fonts/truetype/liberation2";
const CARLITO = "/usr/share/fonts/truetype/crosextra";

/** File name in the built page → its source, relative to the ui folder or absolute. */
export const FONT_SOURCES: Record<string, string> = {
  "Inter-Regular.ttf": `${INTER}/400Regular/Inter_400Regular.ttf`,
  "Inter-SemiBold.ttf": `${INTER}/600SemiBold/Inter_600SemiBold.ttf`,
  "Inter-Italic.ttf": `${INTER}/400Regular_Italic/Inter_400Regular_Italic.ttf`,
  "SourceSerif4-Regular.ttf": `${SOURCE_SERIF}/400Regular/SourceSerif4_400Regular.ttf`,
  "SourceSerif4-Semibold.ttf": `${SOURCE_SERIF}/600SemiBold/SourceSerif4_600SemiBold.ttf`,
  "SourceSerif4-It.ttf": `${SOURCE_SERIF}/400Regular_Italic/SourceSerif4_400Regular_Italic.ttf`,
  "LiberationSans-Regular.ttf": `${LIBERATION}/LiberationSans-Regular.ttf`,
  "LiberationSans-Bold.ttf": `${LIBERATION}/LiberationSans-Bold.ttf`,
  "LiberationSans-Italic.ttf": `${LIBERATION}/LiberationSans-Italic.ttf`,
  "LiberationSans-BoldItalic.ttf": `${LIBERATION}/LiberationSans-BoldItalic.ttf`,
  "LiberationSerif-Regular.ttf": `${LIBERATION}/LiberationSerif-Regular.ttf`,
  "LiberationSerif-Bold.ttf": `${LIBERATION}/LiberationSerif-Bold.ttf`,
  "LiberationSerif-Italic.ttf": `${LIBERATION}/LiberationSerif-Italic.ttf`,
  "LiberationSerif-BoldItalic.ttf": `${LIBERATION}/LiberationSerif-BoldItalic.ttf`,
  "Carlito-Regular.ttf": `${CARLITO}/Carlito-Regular.ttf`,
  "Carlito-Bold.ttf": `${CARLITO}/Carlito-Bold.ttf`,
  "Carlito-Italic.ttf": `${CARLITO}/Carlito-Italic.ttf`,
  "Carlito-BoldItalic.ttf": `${CARLITO}/Carlito-BoldItalic.ttf`,
};
