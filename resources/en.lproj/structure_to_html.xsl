<?xml version="1.0" encoding="UTF-8"?>
<!-- Shows a structure definition ("base") in a web browser: one section per table with its fields,
     then the relations and the indexes. Field kinds are shown by name. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="yes"/>

  <xsl:key name="index-by-uuid" match="/base/index" use="@uuid"/>

  <xsl:template match="/base">
    <html>
      <head>
        <meta charset="UTF-8"/>
        <title>Structure</title>
        <style>
          body { font-family: sans-serif; margin: 2em; }
          h2 img { vertical-align: middle; margin-right: 0.4em; }
          table { border-collapse: collapse; margin-bottom: 1.5em; }
          th, td { border: 1px solid #bbb; padding: 0.2em 0.6em; text-align: left; }
          th { background: #eee; }
        </style>
      </head>
      <body>
        <h1>Structure</h1>
        <p><xsl:value-of select="count(table)"/> tables, <xsl:value-of select="count(relation)"/> relations,
          <xsl:value-of select="count(index)"/> indexes.</p>
        <xsl:apply-templates select="table"/>
        <xsl:if test="relation">
          <h2><img src="images/relation.svg" alt="" width="16" height="16"/>Relations</h2>
          <table>
            <tr><th>From</th><th>To</th><th>Many to one</th><th>One to many</th></tr>
            <xsl:apply-templates select="relation"/>
          </table>
        </xsl:if>
        <xsl:if test="index">
          <h2><img src="images/index.svg" alt="" width="16" height="16"/>Indexes</h2>
          <table>
            <tr><th>Name</th><th>Fields</th><th>Unique</th></tr>
            <xsl:apply-templates select="index"/>
          </table>
        </xsl:if>
      </body>
    </html>
  </xsl:template>

  <xsl:template match="table">
    <h2 id="table-{@id}"><img src="images/table.svg" alt="" width="16" height="16"/>
      <xsl:value-of select="@name"/> (table <xsl:value-of select="@id"/>)</h2>
    <table>
      <tr><th>#</th><th>Field</th><th>Kind</th><th>Length</th><th>Indexed by</th></tr>
      <xsl:for-each select="field">
        <tr>
          <td><xsl:value-of select="@id"/></td>
          <td><xsl:value-of select="@name"/></td>
          <td><xsl:call-template name="kind"><xsl:with-param name="type" select="@type"/></xsl:call-template></td>
          <td><xsl:value-of select="@limiting_length"/></td>
          <td>
            <xsl:for-each select="index_ref">
              <xsl:if test="position() &gt; 1">, </xsl:if>
              <xsl:value-of select="key('index-by-uuid', @uuid)/@name"/>
            </xsl:for-each>
          </td>
        </tr>
      </xsl:for-each>
    </table>
  </xsl:template>

  <xsl:template match="relation">
    <tr>
      <xsl:for-each select="related_field">
        <td><xsl:value-of select="field_ref/table_ref/@name"/>.<xsl:value-of select="field_ref/@name"/></td>
      </xsl:for-each>
      <td><xsl:value-of select="@name_Nto1"/></td>
      <td><xsl:value-of select="@name_1toN"/></td>
    </tr>
  </xsl:template>

  <xsl:template match="index">
    <tr>
      <td><xsl:value-of select="@name"/></td>
      <td>
        <xsl:for-each select="field_ref">
          <xsl:if test="position() &gt; 1">, </xsl:if>
          <xsl:value-of select="table_ref/@name"/>.<xsl:value-of select="@name"/>
        </xsl:for-each>
      </td>
      <td><xsl:if test="@unique_keys = 'true'">yes</xsl:if></td>
    </tr>
  </xsl:template>

  <xsl:template name="kind">
    <xsl:param name="type"/>
    <xsl:choose>
      <xsl:when test="$type = 1">Boolean</xsl:when>
      <xsl:when test="$type = 2">Byte</xsl:when>
      <xsl:when test="$type = 3">Integer</xsl:when>
      <xsl:when test="$type = 4">Long integer</xsl:when>
      <xsl:when test="$type = 5">Integer 64 bits</xsl:when>
      <xsl:when test="$type = 6">Real</xsl:when>
      <xsl:when test="$type = 7">Float</xsl:when>
      <xsl:when test="$type = 8">Date</xsl:when>
      <xsl:when test="$type = 9">Time</xsl:when>
      <xsl:when test="$type = 15">Subtable</xsl:when>
      <xsl:when test="$type = 16">Subtable relation</xsl:when>
      <xsl:when test="$type = 10">Alpha</xsl:when>
      <xsl:when test="$type = 12">Picture</xsl:when>
      <xsl:when test="$type = 14">Text</xsl:when>
      <xsl:when test="$type = 18">BLOB</xsl:when>
      <xsl:when test="$type = 21">Object</xsl:when>
      <xsl:otherwise><xsl:value-of select="$type"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
