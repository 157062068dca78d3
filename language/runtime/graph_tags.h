// The vocabulary of the XML document by which the graph commands describe a graph: element and
// attribute names, the schema's namespace and file, and the temporary files of a graph's rendering.
#pragma once

// Each name is an inline constexpr array, so every file that includes this header shares one
// definition and can pass it wherever a C string is expected. The constants cover the root element
// and its namespace attributes, the settings elements for axis bounds, grids and types, the value
// lists, the stylesheet names and the fixed temporary file names.
inline constexpr char kXML_HEADER_BASE64[] = "data:;base64,";
inline constexpr char kGRAPH_ELEM_ROOT[] = "graph";
inline constexpr char kGRAPH_ELEM_ROOT_ATTRIBUT_XMLNS[] = "xmlns";
// Binds the xsi prefix that the schemaLocation attribute below depends on, so the two belong
// together.
inline constexpr char kGRAPH_ELEM_ROOT_ATTRIBUT_XML_XSI[] = "xmlns:xsi";
inline constexpr char kGRAPH_ELEM_ROOT_ATTRIBUT_XSI_SCHEMALOCATION[] = "xsi:schemaLocation";
inline constexpr char kGRAPH_ELEM_ROOT_ATTRIBUT_HREF[] = "href";
// The graph schema's namespace: stable, never fetched.
inline constexpr char kGRAPH_XMLNS_XSD[] = "http://q7.invalid/xsd/2007/";
// The standard XML Schema instance namespace that xsi is bound to.
inline constexpr char kGRAPH_XML_XSI_URI[] = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr char kGRAPH_SCHEMA_FILENAME[] = "graph_datas.xsd";
inline constexpr char kGRAPH_TEMPFILE_XML[] = "_graph_datas_.xml";
inline constexpr char kGRAPH_TEMPFILE_SVG[] = "_graph_svg_.svg";
inline constexpr char kGRAPH_ELEM_SETTINGS[] = "settings";
// x_min, x_max, y_min and y_max are the bounds of the two axes.
inline constexpr char kGRAPH_ELEM_SETTINGS_XMIN[] = "x_min";
inline constexpr char kGRAPH_ELEM_SETTINGS_XMAX[] = "x_max";
inline constexpr char kGRAPH_ELEM_SETTINGS_YMIN[] = "y_min";
inline constexpr char kGRAPH_ELEM_SETTINGS_YMAX[] = "y_max";
inline constexpr char kGRAPH_ELEM_SETTINGS_XPROP[] = "x_prop";
inline constexpr char kGRAPH_ELEM_SETTINGS_XGRID[] = "x_grid";
inline constexpr char kGRAPH_ELEM_SETTINGS_YGRID[] = "y_grid";
inline constexpr char kGRAPH_ELEM_SETTINGS_XGRID_SIZE[] = "x_grid_size";
inline constexpr char kGRAPH_ELEM_SETTINGS_YGRID_SIZE[] = "y_grid_size";
inline constexpr char kGRAPH_ELEM_SETTINGS_X_TYPE[] = "x_type";
inline constexpr char kGRAPH_ELEM_SETTINGS_Y_TYPE[] = "y_type";
inline constexpr char kGRAPH_ELEM_TYPE[] = "type";
inline constexpr char kGRAPH_ELEM_LEGEND[] = "legend";
inline constexpr char kGRAPH_ELEM_X_GRID_VALUES[] = "x_grid_values";
inline constexpr char kGRAPH_ELEM_XVALUES[] = "x_values";
inline constexpr char kGRAPH_ELEM_Y_GRID_VALUES[] = "y_grid_values";
inline constexpr char kGRAPH_ELEM_YVALUES[] = "y_values";
inline constexpr char kGRAPH_ELEM_V[] = "v";
inline constexpr char kGRAPH_ELEM_S[] = "s";
// Joined with either extension below, this basename gives graph.xsl or graph_xprop.xsl.
inline constexpr char kGRAPH_ELEM_GRAPH_XSL_BASENAME[] = "graph";
inline constexpr char kGRAPH_ELEM_GRAPH_XSL_EXTENSION[] = ".xsl";
inline constexpr char kGRAPH_ELEM_GRAPH_XSL_XPROP_EXTENSION[] = "_xprop.xsl";
inline constexpr char kGRAPH_PARAMETER_GRAPH_BASE_URL[] = "graph_base_url";
